// The simulated card's clear writes, which the model tests script raw directory and file writes
// with: a class-80 write goes into the selected zone in clear only while the knob is on, and
// leaves every command of the program's own (class 00) as it was.
#include <gtest/gtest.h>

#include "SimCard.h"
#include "common/CardProfile.h"
#include "common/SimCrypto.h"

namespace {

using sim::Bytes;

Bytes H(const std::string& hex) {
    Bytes b;
    if (!sim::FromHex(hex, b)) throw std::invalid_argument("bad hex in test: " + hex);
    return b;
}

std::string Answer(sim::SimCard& card, const std::string& apdu) {
    const auto r = card.Process(H(apdu));
    return r ? sim::ToHex(*r) : "none";
}

TEST(SimulatedCardClearWrites, TakeAClass80WriteInClearOnlyWhileOn) {
    sim::SimCard card(sim::DefaultCardProfile());
    ASSERT_EQ(Answer(card, "00B40302"), "9000");
    EXPECT_EQ(Answer(card, "80B0001003A1A2A3"), "6E00");
    EXPECT_EQ(card.profile().zones[2].substr(0x10, 3), H("FFFFFF"));

    card.clearWrites = true;
    EXPECT_EQ(Answer(card, "80B0001003A1A2A3"), "9000");
    EXPECT_EQ(card.profile().zones[2].substr(0x10, 3), H("A1A2A3"));
    // Lengths and addresses are checked as for any write.
    EXPECT_EQ(Answer(card, "80B0001003A1A2"), "6700");
    EXPECT_EQ(Answer(card, "80B003FF02A1A2"), "6B00");
    // The program's own write still needs encryption, knob or not.
    EXPECT_EQ(Answer(card, "00B0001003A1A2A3"), "6982");
}

TEST(SimulatedCardClearWrites, NeedASelectedZone) {
    sim::SimCard card(sim::DefaultCardProfile());
    card.clearWrites = true;
    EXPECT_EQ(Answer(card, "80B0000001FF"), "6986");
}

}  // namespace
