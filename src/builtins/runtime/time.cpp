// time.cpp - the time builtins.
//
// Calendar times are 32-bit integers of seconds.  A broken-down time is a
// structure whose members carry the names of the struct tm fields; it is
// translated to and from the host's struct tm on every call, each field as
// the 16-bit value the DOS library kept.  The host's reentrant functions
// (gmtime_r, localtime_r) do the work; texts are built in bounded buffers.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/tables.h"
#include "data/value.h"
#include "platform/clock.h"

namespace {

// The members of a broken-down time, in the order they are created.
struct TmField {
  const char* name;
  int tm::*field;
};

const TmField TM_FIELDS[] = {
    {"tm_sec", &tm::tm_sec},   {"tm_min", &tm::tm_min},   {"tm_hour", &tm::tm_hour},
    {"tm_mday", &tm::tm_mday}, {"tm_mon", &tm::tm_mon},   {"tm_year", &tm::tm_year},
    {"tm_wday", &tm::tm_wday}, {"tm_yday", &tm::tm_yday}, {"tm_isdst", &tm::tm_isdst},
};

int16_t cut16(int32_t v) { return (int16_t)(uint16_t)(uint32_t)v; }

// Reads the structure `s` into `out`: a missing member (or one that holds
// no number) gives 0, other members are ignored.
void tm_from_struct(Variable* s, tm* out) {
  std::memset(out, 0, sizeof *out);
  MemberList* list = var_members(s);
  for (const TmField& f : TM_FIELDS) {
    Variable* m = member_find(list, f.name, false);
    int16_t value = 0;
    if (m && var_dims(m) == 0 && var_is_numeric(m)) value = cut16(var_get_long(m));
    out->*f.field = value;
  }
}

// Writes the nine fields of `t` into the structure `s`, creating missing
// members as integers; a member that holds no number becomes an integer.
void tm_to_struct(Variable* s, const tm& t) {
  MemberList* list = var_members(s);
  for (const TmField& f : TM_FIELDS) {
    Variable* m = member_find(list, f.name, true, QEL_INT, 0);
    if (var_dims(m) != 0 || !var_is_numeric(m)) var_set_shape(m, QEL_INT, 0);
    var_set_long(m, cut16(t.*f.field));
  }
}

// Delivers a new structure holding the fields of `t`.
void return_tm(CallContext& ctx, const tm& t) {
  Variable* s = var_new(nullptr, QEL_STRUCT, 0);
  tm_to_struct(s, t);
  return_var(ctx, s, RETURN_OWNED);
}

// Delivers a new string holding `text` (len bytes, no terminator needed).
void return_text(CallContext& ctx, const char* text, size_t len) {
  Variable* v = var_new(nullptr, QEL_BYTE, 1);
  std::vector<char> buf(text, text + len);
  buf.push_back('\0');
  var_put_elems(v, buf.data(), 0, (int)buf.size());
  var_mark_string(v);
  return_var(ctx, v, RETURN_OWNED);
}

// The C library's asctime form "Www Mmm dd hh:mm:ss yyyy\n"; names of
// out-of-range days and months show as "???".  Every field is a 16-bit
// value, so the text always fits the buffer.
size_t format_asctime(const tm& t, char* buf, size_t size) {
  static const char WDAY[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char MON[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* wday = (t.tm_wday >= 0 && t.tm_wday < 7) ? WDAY[t.tm_wday] : "???";
  const char* mon = (t.tm_mon >= 0 && t.tm_mon < 12) ? MON[t.tm_mon] : "???";
  int n = std::snprintf(buf, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", wday, mon, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
  if (n < 0) n = 0;
  if ((size_t)n >= size) n = (int)size - 1;
  return (size_t)n;
}

void return_asctime(CallContext& ctx, const tm& t) {
  char buf[64];
  size_t n = format_asctime(t, buf, sizeof buf);
  return_text(ctx, buf, n);
}

time_t time_arg(CallContext& ctx, int i) {
  return (time_t)var_get_long(arg_get_checked(ctx, i, ARG_LONG));
}

// Local time of `t`; false when the host cannot convert it.
bool local_time(time_t t, tm* out) {
  tzset();
  return localtime_r(&t, out) != nullptr;
}

void bi_clock(CallContext& ctx) { return_long(ctx, clock_ticks()); }

void bi_time(CallContext& ctx) {
  int32_t now = (int32_t)(uint32_t)(uint64_t)std::time(nullptr);
  if (arg_count(ctx) > 0) {
    Variable* dest = arg_get(ctx, 0);
    Variable* value = var_new_long(now);
    var_assign(dest, value);
    var_free(value);
  }
  return_long(ctx, now);
}

// Calendar times are whole seconds (the library's difftime takes two
// time_t values).
void bi_difftime(CallContext& ctx) {
  int32_t t1 = arg_long(ctx, 0);
  int32_t t0 = arg_long(ctx, 1);
  return_float(ctx, (double)t1 - (double)t0);
}

// The structure is rewritten from the normalized fields; when the time
// cannot be represented (also beyond the 32-bit range) the result is -1
// and the structure receives the fields as they were read.
void bi_mktime(CallContext& ctx) {
  Variable* s = arg_get_checked(ctx, 0, ARG_STRUCT);
  tm in{};
  tm_from_struct(s, &in);
  tm t = in;
  int saved = errno;
  errno = 0;
  tzset();
  time_t r = std::mktime(&t);
  bool failed = (r == (time_t)-1 && errno != 0) || r < (time_t)INT32_MIN || r > (time_t)INT32_MAX;
  errno = saved;
  if (failed) {
    tm_to_struct(s, in);
    return_long(ctx, -1);
    return;
  }
  tm_to_struct(s, t);
  return_long(ctx, (int32_t)r);
}

void bi_asctime(CallContext& ctx) {
  tm t{};
  tm_from_struct(arg_get_checked(ctx, 0, ARG_STRUCT), &t);
  return_asctime(ctx, t);
}

// A time the host cannot convert gives the integer 0 (the C null pointer).
void bi_ctime(CallContext& ctx) {
  time_t when = time_arg(ctx, 0);
  tm t{};
  if (!local_time(when, &t)) {
    return_long(ctx, 0);
    return;
  }
  return_asctime(ctx, t);
}

void bi_gmtime(CallContext& ctx) {
  time_t when = time_arg(ctx, 0);
  tm t{};
  if (!gmtime_r(&when, &t)) {
    return_long(ctx, 0);
    return;
  }
  return_tm(ctx, t);
}

void bi_localtime(CallContext& ctx) {
  time_t when = time_arg(ctx, 0);
  tm t{};
  if (!local_time(when, &t)) {
    return_long(ctx, 0);
    return;
  }
  return_tm(ctx, t);
}

// The text of a string argument (its bytes up to the terminator, never
// past the end of the array).
std::string string_text(Variable* v) {
  int high = var_span(v);
  const char* p = (const char*)var_data_address(v);
  if (high < 0 || !p) return std::string();
  return std::string(p, strnlen(p, (size_t)high + 1));
}

// strftime(destination, [max,] format, tm)
void bi_strftime(CallContext& ctx) {
  int argc = arg_count(ctx);
  // The destination becomes a string before the other arguments are read.
  Variable* dest = arg_get(ctx, 0);
  var_set_shape(dest, QEL_BYTE, 1);
  var_mark_string(dest);
  size_t max = 1000;
  if (argc == 4) max = (uint16_t)(uint32_t)arg_long(ctx, 1);
  std::string format = string_text(arg_get_checked(ctx, argc - 2, ARG_STRING));
  tm t{};
  tm_from_struct(arg_get_checked(ctx, argc - 1, ARG_STRUCT), &t);
  // The zone of a broken-down time is the local zone's name and offset
  // for its daylight flag.
  tzset();
  t.tm_zone = tzname[t.tm_isdst > 0 ? 1 : 0];
  t.tm_gmtoff = -timezone + (t.tm_isdst > 0 ? 3600 : 0);

  std::vector<char> buf(max > 0 ? max : 1, '\0');
  size_t len = max > 0 ? std::strftime(buf.data(), max, format.c_str(), &t) : 0;
  if (len == 0) buf[0] = '\0';

  var_put_elems(dest, buf.data(), 0, (int)len + 1);
  return_long(ctx, (int32_t)len);
}

const BuiltinEntry TIME_ROWS[] = {
    {"clock", bi_clock, 0, 0},         {"difftime", bi_difftime, 2, 2},
    {"mktime", bi_mktime, 1, 1},       {"time", bi_time, 0, 1},
    {"asctime", bi_asctime, 1, 1},     {"ctime", bi_ctime, 1, 1},
    {"gmtime", bi_gmtime, 1, 1},       {"localtime", bi_localtime, 1, 1},
    {"strftime", bi_strftime, 3, 4},
};

}  // namespace

Rows time_rows() { return TIME_ROWS; }
