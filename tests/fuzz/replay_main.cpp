// Replays a fuzz target's inputs without libFuzzer, as ctest runs the checked-in corpus: each
// file named, and each file of each folder named (in name order), goes through the target's
// LLVMFuzzerTestOneInput once. A finding crashes the replay as it crashed the fuzzer.
//
// For fuzz_instrument: a file of recorded inputs (its crash-inputs-<pid>) replays input by
// input, and each command of a seed (a file not named crash-*, leak-*, timeout-*,
// regression-* or unchecked-*, the last a documented form that the demo instrument answers
// with an error) must be answered without an error.
//
// "--shard K/N" first replays only every N-th input, from the K-th (1-based), counted over
// all inputs in order: a corpus that takes minutes in one program is split over N, so that
// each part ends well within ctest's time-out on a loaded machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
void FUZZ_vCheckSeeds(bool on) __attribute__((weak));
int FUZZ_iRefusedSeeds() __attribute__((weak));
bool FUZZ_bIsRecording(const std::string& text) __attribute__((weak));
void FUZZ_vReplayRecording(const std::string& text) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

bool isRegression(const fs::path& file) {
  const std::string name = file.filename().string();
  for (const char* prefix : {"crash-", "leak-", "timeout-", "regression-", "unchecked-"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

void replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  if (FUZZ_vCheckSeeds) FUZZ_vCheckSeeds(!isRegression(file));
  if (FUZZ_bIsRecording && FUZZ_bIsRecording(text)) FUZZ_vReplayRecording(text);
  else LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  int shard = 1;
  int shards = 1;
  int first = 1;
  if (argc >= 3 && std::string(argv[1]) == "--shard") {
    char end = 0;
    if (sscanf(argv[2], "%d/%d%c", &shard, &shards, &end) != 2 || shards < 1 || shard < 1 || shard > shards) {
      fprintf(stderr, "--shard needs K/N with 1 <= K <= N, not \"%s\"\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [--shard K/N] FILE|FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> named;
  for (int i = first; i < argc; ++i) named.push_back(fs::absolute(argv[i]));
  // What a command writes beside it (a sweep's table...) goes to a folder of its own, not
  // into the corpus or the build.
  char work[] = "/tmp/rk-fuzz-replay-XXXXXX";
  if (!mkdtemp(work)) return 2;
  fs::current_path(work);
  setenv("RK_FUZZ_REPLAY", "1", 1);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int files = 0;
  int seen = 0;
  for (const fs::path& given : named) {
    std::vector<fs::path> inputs;
    if (fs::is_directory(given)) {
      for (const fs::directory_entry& e : fs::directory_iterator(given))
        if (e.is_regular_file()) inputs.push_back(e.path());
      std::sort(inputs.begin(), inputs.end());
    } else {
      inputs.push_back(given);
    }
    for (const fs::path& f : inputs) {
      if (seen++ % shards != shard - 1) continue;
      replay(f);
      ++files;
    }
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  int refused = FUZZ_iRefusedSeeds ? FUZZ_iRefusedSeeds() : 0;
  fprintf(stderr, "replayed %d inputs, %d seeds refused\n", files, refused);
  return refused == 0 ? 0 : 1;
}
