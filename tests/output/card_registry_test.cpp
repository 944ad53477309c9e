// The driver registry: a table that starts empty and offers only what the
// program registers (the keyer's drivers, without the software card on a
// machine told to leave it out: the stream output only, no cards without its
// configuration); the cards of every driver are listed in registration
// order, and each card's driver answers for its version. Its own program,
// since the registry is one per process.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyer/app/card_drivers.h"
#include "keyer/output/card_registry.h"
#include "keyer/output/soft_card.h"
#include "keyer/output/soft_list_iterator.h"

namespace {

// Read when the keyer's drivers register.
const bool kSoftCardOff = (setenv("KORVANE_SOFTCARD", "0", 1), unsetenv("KORVANE_STREAM_CONFIG"), true);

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

// A driver with cards of the given model names (software cards without modes).
CardDriver driverWithCards(const std::string& name, const std::string& version, std::vector<std::string> models) {
  return CardDriver{name,
                    [version](std::string* text) {
                      *text = version;
                      return true;
                    },
                    [models](IDeckLinkIterator** iterator) {
                      std::vector<ComPtr<IDeckLink>> cards;
                      for (const std::string& model : models) {
                        SoftCardConfig config;
                        config.modelName = model;
                        cards.push_back(ComPtr<IDeckLink>::attach(static_cast<IDeckLink*>(new SoftCard(config))));
                      }
                      *iterator = new SoftListIterator<IDeckLinkIterator, IDeckLink>(std::move(cards));
                      return S_OK;
                    }};
}

struct Listed {
  std::string model;
  std::string driver;
  std::string version;
};

std::vector<Listed> listCards() {
  std::vector<Listed> listed;
  ComPtr<IDeckLinkIterator> iterator;
  if (FAILED(CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()))) return listed;
  ComPtr<IDeckLink> card;
  while (iterator->Next(card.put()) == S_OK) {
    Listed entry;
    card->GetModelName(&entry.model);
    GetCardDriverVersion(card.get(), &entry.version, &entry.driver);
    listed.push_back(entry);
  }
  return listed;
}

TEST(CardRegistry, DriversInTheOrderTheyRegister) {
  // Made first and kept alive, so no card handed out later shares its address.
  SoftCardConfig config;
  config.modelName = "Stranger";
  auto stranger = ComPtr<IDeckLink>::attach(static_cast<IDeckLink*>(new SoftCard(config)));
  std::string version;
  ComPtr<IDeckLinkIterator> iterator;
  EXPECT_TRUE(CardDriverNames().empty()) << "no driver before the program registers one";
  EXPECT_EQ(nullptr, CurrentCardDriver());
  EXPECT_EQ(E_FAIL, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));

  RegisterKeyerCardDrivers();
  RegisterKeyerCardDrivers();  // once per process
  EXPECT_EQ(std::vector<std::string>{"Stream output"}, CardDriverNames()) << "the software card is left out";
  ASSERT_NE(nullptr, CurrentCardDriver());
  EXPECT_EQ(S_OK, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));
  EXPECT_TRUE(listCards().empty()) << "no stream outputs without their configuration";

  ClearCardDrivers();
  EXPECT_EQ(nullptr, CurrentCardDriver());
  EXPECT_FALSE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ(E_FAIL, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));

  // A driver that cannot list its cards: its failure, when it is the only one.
  RegisterCardDriver(fakeDriver("first", "9.9.9.9", E_ACCESSDENIED));
  EXPECT_EQ(E_ACCESSDENIED, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, iterator.put()));
  EXPECT_EQ(E_POINTER, CreateDeckLinkIterator(CLSID_CDeckLinkIterator, IID_IDeckLinkIterator, nullptr));

  RegisterCardDriver(fakeDriver("second", "1.0.0.0", S_OK));  // says S_OK but gives no iterator
  RegisterCardDriver(driverWithCards("third", "7.9.0.0", {"Card A", "Card B"}));
  RegisterCardDriver(driverWithCards("fourth", "9.1.0.0", {"Card C"}));
  ASSERT_NE(nullptr, CurrentCardDriver());
  EXPECT_EQ("first", CurrentCardDriver()->name);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "fourth"}), CardDriverNames());
  EXPECT_TRUE(GetDeckLinkDriverVersion(&version));
  EXPECT_EQ("9.9.9.9", version) << "the first driver's, for a check once for all cards";

  // The others' cards are listed although the first two drivers fail, each
  // with its own driver's version.
  const std::vector<Listed> listed = listCards();
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("Card A", listed[0].model);
  EXPECT_EQ("Card B", listed[1].model);
  EXPECT_EQ("Card C", listed[2].model);
  EXPECT_EQ("third", listed[0].driver);
  EXPECT_EQ("7.9.0.0", listed[1].version);
  EXPECT_EQ("fourth", listed[2].driver);
  EXPECT_EQ("9.1.0.0", listed[2].version);

  // A card the registry never handed out has no driver to ask.
  EXPECT_FALSE(GetCardDriverVersion(stranger.get(), &version));

  ClearCardDrivers();
  EXPECT_EQ(nullptr, CurrentCardDriver());
  EXPECT_FALSE(GetDeckLinkDriverVersion(&version));
}

}  // namespace
