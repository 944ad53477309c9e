// The driver registry: a machine told to leave the software card out has no
// driver until one registers; the first registered driver is the one used.
// Its own program, since the registry is one per process.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "keyer/output/card_registry.h"

namespace {

// Read once, on the registry's first use.
const bool kSoftCardOff = (setenv("KORVANE_SOFTCARD", "0", 1), true);

CardDriver fakeDriver(const std::string& name, const std::string& version, HRESULT iteratorResult) {
  return CardDriver{name,
                    [version](std::string* text) {
                      *text = version;
                      return true;
                    },
                    [iteratorResult](IDeckLinkIterator** iterator) {
                      *iterator = nullptr;
                      return iteratorResult;
                    }};
}

TEST(CardRegistry, DriversInTheOrderTheyRegister) {
  std::string version;
  ComPtr<IDeckLinkIterator> iterator;
  EXPECT_EQ(nullptr, CurrentCardDriver()) << "the software card is left out";
  EXPECT_FALSE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ(E_FAIL, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));

  RegisterCardDriver(fakeDriver("first", "9.9.9.9", E_ACCESSDENIED));
  RegisterCardDriver(fakeDriver("second", "1.0.0.0", S_OK));
  ASSERT_NE(nullptr, CurrentCardDriver());
  EXPECT_EQ("first", CurrentCardDriver()->name);
  EXPECT_TRUE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ("9.9.9.9", version);
  EXPECT_EQ(E_ACCESSDENIED, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));
  EXPECT_EQ(E_POINTER, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, nullptr));

  ClearCardDrivers();
  EXPECT_EQ(nullptr, CurrentCardDriver());
  EXPECT_FALSE(GetDeckLinkDriverVersion(&version));
}

}  // namespace
