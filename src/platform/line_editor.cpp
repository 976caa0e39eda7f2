// line_editor.cpp - the prompt's line editing through libedit, and the
// history file.
//
// libedit (BSD licence, a small library that Debian installs with
// openssh-client) edits the line in its emacs mode: the cursor keys, Home
// and End, Ctrl-A, Ctrl-E, Ctrl-K and the rest of the emacs keys, Up and
// Down through the history, and Ctrl-R, bound here to its incremental
// search backwards.  ~/.editrc may change the bindings, as for every
// libedit program.
//
// The history file is kept in plain text, one entry a line, so that it
// reads and edits like any other history file (libedit's own format would
// escape every blank).  A line that is empty, or the same as the newest
// entry, is not added.  The file is written to a new file beside it and
// renamed over it, so a run that dies on the way leaves the old history;
// two runs that end at the same moment keep one of their two lines.
//
// libedit reads multibyte characters in the locale of LC_CTYPE; that is
// set from the environment for the time of the read only, so that scripts
// keep the C locale they have always run in.
#include "platform/line_editor.h"

#include <fcntl.h>
#include <histedit.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

constexpr int HISTORY_ENTRIES = 1000;

const char* g_prompt = "";

char* prompt_text(EditLine*) { return const_cast<char*>(g_prompt); }

// The entries of the history file, oldest first (at most HISTORY_ENTRIES).
std::vector<std::string> load_history(const std::string& path) {
  std::vector<std::string> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) entries.push_back(line);
  }
  if (entries.size() > HISTORY_ENTRIES) entries.erase(entries.begin(), entries.end() - HISTORY_ENTRIES);
  return entries;
}

// Writes the entries to a new file beside `path` and renames it over it.
void save_history(const std::string& path, const std::vector<std::string>& entries) {
  std::string fresh = path + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text;
  for (const std::string& e : entries) text += e + '\n';
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += (size_t)n;
    else
      ok = false;
  }
  if (close(fd) != 0) ok = false;
  if (!ok || rename(fresh.c_str(), path.c_str()) != 0) unlink(fresh.c_str());
}

// Sets LC_CTYPE from the environment and puts the old setting back when
// it goes.
class CharacterLocale {
 public:
  CharacterLocale() {
    const char* now = setlocale(LC_CTYPE, nullptr);
    saved_ = now ? now : "C";
    setlocale(LC_CTYPE, "");
  }
  ~CharacterLocale() { setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

}  // namespace

bool line_editing_available() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

std::string history_file_path() {
  const char* home = getenv("HOME");
  if (!home || !*home) return std::string();
  std::string path = home;
  if (path.back() != '/') path += '/';
  return path + ".tolva_history";
}

bool read_edited_line(const char* prompt, std::string* line) {
  std::string path = history_file_path();
  std::vector<std::string> entries;
  if (!path.empty()) entries = load_history(path);

  fflush(stdout);
  bool got = false;
  {
    CharacterLocale locale;
    EditLine* el = el_init("tolva", stdin, stdout, stderr);
    if (!el) return false;
    History* hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, HISTORY_ENTRIES);
    for (const std::string& e : entries) history(hist, &ev, H_ENTER, e.c_str());
    g_prompt = prompt;
    el_set(el, EL_PROMPT, prompt_text);
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, hist);
    el_set(el, EL_SIGNAL, 1);
    el_set(el, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_source(el, nullptr);
    int count = 0;
    const char* text = el_gets(el, &count);
    if (text && count > 0) {
      *line = text;
      got = true;
    }
    el_end(el);
    history_end(hist);
  }
  if (!got) {
    // The end of input leaves the cursor behind the prompt; what follows
    // starts on a line of its own.
    fputc('\n', stdout);
    fflush(stdout);
    return false;
  }
  fflush(stdout);

  std::string entry = *line;
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  bool blank = entry.find_first_not_of(" \t") == std::string::npos;
  if (!path.empty() && !blank && (entries.empty() || entries.back() != entry)) {
    entries.push_back(entry);
    if (entries.size() > HISTORY_ENTRIES) entries.erase(entries.begin());
    save_history(path, entries);
  }
  return true;
}
