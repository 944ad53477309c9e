// What the main window leaves behind when it goes: nothing that can reach the
// destroyed controller.

#include <string>

#include <gtest/gtest.h>

#include "tests/output/card_window_fixture.h"

namespace {

constexpr const char* kTwoCards =
    R"({"driverVersion": "10.0.0.0", "cards": [)"
    R"({"modelName": "First", "internalKeying": true, "modes": ["PAL"]},)"
    R"({"modelName": "Second", "internalKeying": true, "modes": ["NTSC"]}]})";

using ControllerLifecycleTest = CardWindowTest;

TEST_F(ControllerLifecycleTest, CardsThatOutliveTheWindowHoldNoCallbackIntoIt) {
  openWith(std::string(kTwoCards));
  ASSERT_EQ(dlg->m_deviceRecords.size(), 2u);
  ComPtr<SoftCard> first = softCard(dlg->m_deviceRecords[0].get());
  ComPtr<SoftCard> second = softCard(dlg->m_deviceRecords[1].get());
  ASSERT_TRUE(first && second);
  // Both have been current, so both were given the callbacks; the second plays.
  ASSERT_TRUE(dlg->SelectVideoDevice("Second"));
  dlg->m_cmbFormats->set_active(0);
  dlg->StartOutput();
  ASSERT_TRUE(dlg->m_bOutputRunning);
  for (SoftCard* card : {first.get(), second.get()}) {
    EXPECT_TRUE(card->audioState().callbackSet);
    EXPECT_TRUE(card->videoState().frameCallbackSet);
  }

  close();
  for (SoftCard* card : {first.get(), second.get()}) {
    SCOPED_TRACE(card->modelName());
    EXPECT_FALSE(card->audioState().callbackSet);
    EXPECT_FALSE(card->videoState().frameCallbackSet);
    EXPECT_FALSE(card->audioState().threadRunning);
  }
}

}  // namespace
