// Fails the test binary when any view drew a symbol name that the symbol
// table lacks (it would show a plain square where the symbol belongs).
#include <gtest/gtest.h>

#include "kova_design/symbols.hpp"

namespace {

class SymbolCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(kova_design::missingSymbols(), QStringList()) << "symbol names drawn as squares";
  }
};

[[maybe_unused]] ::testing::Environment* const symbolCheck = ::testing::AddGlobalTestEnvironment(new SymbolCheck);

}  // namespace
