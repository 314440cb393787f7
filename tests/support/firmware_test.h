// Test fixture for the firmware's own code on the fake platform: every test starts from the
// power-up statics and an empty recorder, and ends with every call on the right instance.
#ifndef TESTS_SUPPORT_FIRMWARE_TEST_H
#define TESTS_SUPPORT_FIRMWARE_TEST_H

#include <gtest/gtest.h>

#include "fake_platform.h"

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Power-up statics and an empty recorder, as at the start of a test.
    void restart();
    fake::Recorder &rec() { return fake::recorder(); }
};

#endif
