// DOS name matching of directory searches: '*' and '?' within the name and
// the extension, dots, and case.
#include <gtest/gtest.h>

#include "platform/directory.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

const MatchCase kCases[] = {
    // every name, with or without a dot
    {"*.*", "readme", true},
    {"*.*", "a.b.c", true},
    {"*.*", ".profile", true},
    {"*.*", "name.", true},
    // a pattern without a dot: names without an extension only
    {"*", "readme", true},
    {"*", "a.txt", false},
    {"*.", "readme", true},
    {"*.", "a.txt", false},
    {"*.", "name.", true},
    // case does not matter, in either field
    {"README.TXT", "readme.txt", true},
    {"readme.txt", "ReadMe.TxT", true},
    {"readme.txt", "readme.txt2", false},
    {"readme.txt", "readme2.txt", false},
    // '?' is one character, or none at the end of its field
    {"?.c", "a.c", true},
    {"?.c", "ab.c", false},
    {"a?.c", "a.c", true},
    {"a??.c", "ab.c", true},
    {"?b.c", "b.c", false},
    {"a.?", "a.c", true},
    {"a.?", "a", true},
    {"a.??", "a.cc", true},
    {"a.??", "a.ccc", false},
    // '*' inside a field
    {"*b*.*", "abc", true},
    {"*b*.*", "ac.b", false},
    {"a*c.txt", "abbbc.txt", true},
    {"a*c.txt", "abbbd.txt", false},
    {"*.t*t", "x.text", true},
    // several dots: any dot of the name may start the extension
    {"*.gz", "x.tar.gz", true},
    {"x.*", "x.tar.gz", true},
    {"*.tar", "x.tar.gz", false},
    {"*.tar.*", "x.tar.gz", true},
    {"x.tar.gz", "X.TAR.GZ", true},
    {"*.*.*", "x.tar", false},
    // an empty pattern matches nothing
    {"", "a", false},
    {"", "", false},
};

TEST(DosNameMatch, Table) {
  for (const MatchCase& c : kCases)
    EXPECT_EQ(dos_name_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(DosTimeRange, EvenStepsInsideTheRangeAndItsEndsOutside) {
  DosTimeRange r;
  ASSERT_LT(r.first, r.last);
  EXPECT_EQ(r.value(r.first + 1001), (int32_t)(r.first + 1000));
  EXPECT_EQ(r.value(r.first + 1000), (int32_t)(r.first + 1000));
  EXPECT_EQ(r.value(0), (int32_t)r.first);
  EXPECT_EQ(r.value(r.last + 1000000), (int32_t)(uint32_t)(uint64_t)r.last);
}

}  // namespace
