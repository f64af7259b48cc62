// The scriptable import filter of the tests: what it answers, and what it saw.
#pragma once

#include "PicImportFilter.h"

#include <atomic>

struct TestFilterState {
    // Answers (set by the test before the call).
    int32_t infoResult = 8;
    int32_t prefResult = PI_OK;
    int32_t importResult = PI_OK;
    uint8_t isMetafile = 1;
    bool unknownMetafileId = false;
    int32_t progressPercent = -1; // reported during ImportGr when not negative
    int sleepMicroseconds = 0;

    // Observations.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> importCalls{0};
    int prefCalls = 0;
    char prefValue[8] = {};
    uint32_t prefLength = 0;
    uint32_t registeredPrefHandle = 0xFFFFFFFF;
    uint32_t registeredContext = 0;
    int32_t progressAnswer = 0;
    uint16_t infoSizeSeen = 0;
    TImportFileSpec lastSpec{};

    void reset() {
        infoResult = 8;
        prefResult = importResult = PI_OK;
        isMetafile = 1;
        unknownMetafileId = false;
        progressPercent = -1;
        sleepMicroseconds = 0;
        inside = overlaps = importCalls = 0;
        prefCalls = 0;
        prefLength = 0;
        registeredPrefHandle = 0xFFFFFFFF;
        registeredContext = 0;
        progressAnswer = 0;
        infoSizeSeen = 0;
        lastSpec = {};
    }
};

using TestFilterStateFunction = TestFilterState* (*)();
