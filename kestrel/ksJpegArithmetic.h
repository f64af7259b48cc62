// Arithmetic-coded frames (SOF9 sequential, SOF10 progressive): the QM-coder's decoding
// procedure with its probability estimation, the statistics areas that the coefficient
// models of ITU-T T.81 (F.1.4.4, F.2.4, G.1.3) address, and the two coders that decode
// such scans into the same block maps as the Huffman coders. Writing stays Huffman-only.
//
//   TksArithmeticDecoder               the QM-decoder: registers, byte input, one decision
//   TksJpegArithmeticCoder             sequential scans, at every scale and in tile mode
//   TksJpegArithmeticProgressiveCoder  progressive scans (full 8x8 maps, no tile mode)
//
// Data that end early, or reach a marker, decode on as zero bytes, as the standard has it:
// every loop is driven by the frame's MCU count, never by the data. Frames whose height
// waits for a DNL marker are refused: an arithmetic-coded block can cost less than a bit,
// so the data could not bound such a frame's height.
#pragma once

#include "ksJpegCoder.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kestrel {

// One statistics bin: probability estimation index (low 7 bits) and the MPS (bit 7).
using TksArithBin = uint8_t;

class TksArithmeticDecoder {
  public:
    // Starts decoding at S's position. Streams over one memory block are read in place;
    // anything else is read once into a buffer of its own.
    void Attach(TStream& S);
    // Clears the registers so that the next decision reads fresh data from the current
    // position (the start of a scan or of a restart interval).
    void Restart();
    // One binary decision with the statistics bin ABin, which it updates.
    int32_t Decode(TksArithBin& ABin) {
        const uint32_t Entry = cEstimation[ABin & 0x7F];
        const uint32_t Qe = Entry >> 16;
        const uint32_t Mps = ABin >> 7;
        uint32_t D;
        FA -= Qe;
        if ((FC >> 48) < FA) {
            if (FA >= 0x8000) return static_cast<int32_t>(Mps);
            // Conditional MPS exchange: the smaller sub-interval is the LPS one.
            if (FA < Qe) {
                D = Mps ^ 1;
                ABin = static_cast<TksArithBin>((ABin & 0x80) ^ (Entry & 0xFF));
            } else {
                D = Mps;
                ABin = static_cast<TksArithBin>((ABin & 0x80) ^ ((Entry >> 8) & 0xFF));
            }
        } else {
            FC -= uint64_t{FA} << 48;
            // Conditional LPS exchange.
            if (FA < Qe) {
                D = Mps;
                ABin = static_cast<TksArithBin>((ABin & 0x80) ^ ((Entry >> 8) & 0xFF));
            } else {
                D = Mps ^ 1;
                ABin = static_cast<TksArithBin>((ABin & 0x80) ^ (Entry & 0xFF));
            }
            FA = Qe;
        }
        Renormalize();
        return static_cast<int32_t>(D);
    }

    // Position of the first byte not yet taken into the registers.
    int64_t Position() const { return FBase + (FNext - FFirst); }
    // Moves to APosition (restart markers, tiles); the registers are left as they are.
    void SetPosition(int64_t APosition);
    // Reading met a marker (or the end of the data) and is feeding zero bytes.
    bool AtMarker() const { return FAtMarker; }

    // Register state, saved and restored by tile mode.
    struct TksState {
        uint64_t C = 0;
        uint32_t A = 0;
        int32_t CT = 0;
        bool AtMarker = false;
        int64_t Position = 0;
    };
    TksState State() const { return {FC, FA, FCT, FAtMarker, Position()}; }
    void SetState(const TksState& AState);

    // T.81 Table D.2 plus the fixed 50 % estimate at index 113: Qe << 16 | Next_Index_MPS
    // << 8 | Switch_MPS << 7 | Next_Index_LPS.
    static const std::array<uint32_t, 114> cEstimation;
    // The bin state of the fixed 50 % estimate.
    static constexpr TksArithBin cFixedBin = 113;

  private:
    void Renormalize() {
        if (FA >= 0x8000) return;
        // A is at least 1, so the shift is 1..15 bits.
        const int32_t Shift = __builtin_clz(FA) - 16;
        if (FCT < Shift) Fill();
        FA <<= Shift;
        FC <<= Shift;
        FCT -= Shift;
    }
    // Appends data bytes below the 16 bits of Cx until at least 33 bits wait there.
    void Fill();
    uint32_t NextByte();

    // C holds Cx in its top 16 bits and FCT further data bits below them.
    uint64_t FC = 0;
    uint32_t FA = 0;
    int32_t FCT = 0;
    bool FAtMarker = false;
    const uint8_t* FFirst = nullptr;
    const uint8_t* FNext = nullptr;
    const uint8_t* FLast = nullptr;
    int64_t FBase = 0;             // stream position of FFirst
    std::vector<uint8_t> FOwnCopy; // the data of a stream that is not one memory block
};

class TksJpegArithmeticCoder : public TksJpegBaselineCoder {
  public:
    using TksJpegBaselineCoder::TksJpegBaselineCoder;

    void InitializeDecoderTables() override;
    void DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip) override;
    // Finds the restart marker after interval FRstIndex (warns when it is not the one due)
    // and starts the next interval: fresh statistics, predictors and registers.
    void HandleRestartInterval(TStream& S, bool Warn) override;

  protected:
    bool ScanIsValid() override;
    // The MCU loop: every MCU of the scan, restart markers between intervals.
    void DecodeScanData(TStream& S) override;
    void AddTile(bool AFinal) override;
    void StartTileDecoding(TStream& S) override;
    void ResumeFromTile(const TksJpegTile& ATile) override;
    // Zeroes the statistics and predictors of the scan's components.
    void ResetStatistics();
    // Warns once per scan.
    void WarnOnce(const char* AMessage);

    // One sequential block: DC difference, then the AC coefficients into Values (through
    // the target's zig-zag table), or only parsed when Values is the scratch block.
    void DecodeSequentialBlock(int32_t AComponent, const TksMCUBlock& ABlock, const TksMcuTarget& ATarget);
    // The DC difference of T.81 F.1.4.4.1 with the statistics of table ATable and the
    // conditioning state ACondition, which it updates.
    int32_t DecodeDCDifference(int32_t ATable, int32_t& ACondition);
    // The magnitude category and bits of a non-zero AC value at zig-zag position k.
    int32_t DecodeACValue(TksArithBin* AStats, int32_t ATable, int32_t k);

    TksArithmeticDecoder FDecoder;
    // Statistics per table number: DC (49 bins used) and AC (245 used).
    std::array<std::array<TksArithBin, 64>, 4> FDCStats{};
    std::array<std::array<TksArithBin, 256>, 4> FACStats{};
    TksArithBin FFixedBin = TksArithmeticDecoder::cFixedBin;
    // DC conditioning state per scan component (0, 4, 8, 12 or 16).
    std::array<int32_t, 4> FDCContext{};
    // Scan component of each block of the MCU (its predictor and conditioning state).
    std::vector<int32_t> FBlockComponent;
    // A spectral or magnitude overflow spoils the rest of its interval: its MCUs are left
    // as they are.
    bool FIntervalBroken = false;
    bool FWarned = false;
};

class TksJpegArithmeticProgressiveCoder : public TksJpegArithmeticCoder {
  public:
    using TksJpegArithmeticCoder::TksJpegArithmeticCoder;

    // Raises Exception "Cannot use tilemode with progressive jpeg" in tile mode.
    void Decode(TStream& S, int32_t Iteration) override;
    void Finalize() override;
    int32_t BlockstrideForScale(TksJpegScale AScale) const override;
    void DecodeMcu(int32_t AMcuX, int32_t AMcuY, bool Skip) override;

  protected:
    bool ScanIsValid() override;

  private:
    void DecodeDCFirst(int32_t AComponent, const TksMCUBlock& ABlock);
    void DecodeACFirst(const TksMCUBlock& ABlock);
    void DecodeACRefine(const TksMCUBlock& ABlock);
};

} // namespace kestrel
