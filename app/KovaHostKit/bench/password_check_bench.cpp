// Rating a password runs on every keystroke. The reference is copying the
// same two texts, the least any check of them costs.
#include <benchmark/benchmark.h>

#include <string>

#include "kova_host_kit/password_check.hpp"

namespace {

// 128 characters: emoji (flags, a skin tone, a joined family) and letters
// carrying combining marks, 463 bytes of UTF-8.
std::string emoji_and_marks() {
  const std::string_view pieces[] = {
      "\U0001F1E9\U0001F1EA",                        // flag
      "e\u0301",                                     // e + acute
      "\U0001F44D\U0001F3FD",                        // thumbs up, skin tone
      "A\u030A\u0323",                               // A + ring + dot below
      "\U0001F468\u200D\U0001F469\u200D\U0001F467",  // family
      "o\u0308\u0304",                               // o + diaeresis + macron
      "\U0001F600",                                  // face
      "n\u0303\u0331",                               // n + tilde + macron below
  };
  std::string out;
  for (int i = 0; i < 128; ++i) out += pieces[i % 8];
  return out;
}

void PasswordCheck_Ours(benchmark::State& state) {
  const std::string password = emoji_and_marks();
  const std::string confirmation = password;
  for (auto _ : state) {
    kova_host_kit::PasswordCheck check(password, confirmation);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (password.size() + confirmation.size())));
}

void PasswordCheck_Ref(benchmark::State& state) {
  const std::string password = emoji_and_marks();
  const std::string confirmation = password;
  for (auto _ : state) {
    std::string a = password;
    std::string b = confirmation;
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (password.size() + confirmation.size())));
}

BENCHMARK(PasswordCheck_Ours);
BENCHMARK(PasswordCheck_Ref);

}  // namespace
