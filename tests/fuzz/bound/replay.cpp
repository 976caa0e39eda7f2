// replay.cpp - runs the fuzz target of the bound-program reader on every
// file of the given files and directories (the kept corpus), for the normal
// and the sanitizer build.  A crash or sanitizer report ends the run; the
// file being read is printed first so that it can be found.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const auto& f : files) {
    fprintf(stderr, "%s\n", f.c_str());
    std::ifstream in(f, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  printf("replay: %zu inputs\n", files.size());
  return 0;
}
