// Binds libjpeg-turbo for the duration of one test, as the bench's start-up does.
#pragma once

#include "libJPEG_IO.h"

#include <gtest/gtest.h>

class LibJpegBound : public ::testing::Test {
  protected:
    void SetUp() override { libJPEG_IO::ModuleStart(); }
    void TearDown() override { libJPEG_IO::ModuleEnd(); }
};
