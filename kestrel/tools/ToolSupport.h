// Shared pieces of the kestrel command-line tool: the sub-command table entry, option
// parsing, errors, output files that appear only when complete, and PNM pictures.
#pragma once

#include "ksClasses.h"
#include "ksDebug.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel {
class TksJpegImage;
}

namespace kestreltool {

// A failure that ends the command: printed as one line, exit status 1.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A command line the command cannot take: printed as one line, exit status 2.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One sub-command: its name, a one-line synopsis for the overview, the full help text, and
// the function that runs it on the arguments after its name (exit status).
struct Command {
    const char* Name;
    const char* Synopsis;
    const char* Help;
    int (*Run)(const std::vector<std::string>& AArgs);
};

// The options a command knows: name (with the dashes) and whether it takes a value.
struct OptionSpec {
    const char* Name;
    bool TakesValue;
};

struct ParsedArgs {
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Options; // flags map to ""

    bool Has(const std::string& AName) const { return Options.count(AName) != 0; }
    // The option's value as an integer in ALow..AHigh, or ADefault when it is absent.
    int IntOption(const std::string& AName, int ALow, int AHigh, int ADefault) const;
};

// Splits AArgs into positional arguments and known options ("--name value" or
// "--name=value"); "--" ends the options. Unknown options and missing values raise
// UsageError; so does a positional count outside AMinPositional..AMaxPositional.
ParsedArgs ParseArgs(const std::vector<std::string>& AArgs, const std::vector<OptionSpec>& ASpecs,
                     size_t AMinPositional, size_t AMaxPositional);

// A file written under a temporary name in the target's folder and renamed over the target
// only by Commit: an error, an interruption or a crash never leaves a partial target.
class OutputFile : public kestrel::TStream {
  public:
    explicit OutputFile(const std::string& APath);
    ~OutputFile() override;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int64_t Read(void*, int64_t) override { return 0; }
    // Raises ToolError when the data cannot be written (disk full, ...).
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    int64_t Seek(int64_t AOffset, kestrel::TSeekOrigin AOrigin) override;
    void SetSize(int64_t) override {}
    // Flushes, closes and renames the file to its target; raises ToolError on failure.
    void Commit();

  private:
    void Discard();
    std::string FTarget;
    std::string FTemp;
    std::FILE* FFile = nullptr;
    int64_t FWritten = 0;
};

// Keeps in AFailure the first message that AImage reports at AFailStyle or above, and
// echoes every message to standard error when AVerbose. AFailure must outlive the work.
void CollectCodecMessages(kestrel::TksJpegImage& AImage, kestrel::TksWarnStyle AFailStyle, bool AVerbose,
                          std::string& AFailure);
// Writes AImage's JPEG file to APath, whole or not at all. Raises ToolError with AFailure
// when one was reported, or with AWhenEmpty when the image holds no coefficients.
void SaveJpegFile(kestrel::TksJpegImage& AImage, const std::string& AFailure, const char* AWhenEmpty,
                  const std::string& APath);

// ---- PNM --------------------------------------------------------------------------------

// A binary PGM (P5) or PPM (P6) file with 8-bit samples, read one row block at a time.
class PnmReader {
  public:
    // Reads and checks the header; raises ToolError for other files, other sample depths,
    // sizes outside 1..65535 and files shorter than their pixels.
    explicit PnmReader(const std::string& APath);
    ~PnmReader();
    PnmReader(const PnmReader&) = delete;
    PnmReader& operator=(const PnmReader&) = delete;

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    int Channels() const { return FChannels; }
    // Reads the next ARows rows into ADest (ADestStride bytes apart) as the codec's cells:
    // grey, or blue-green-red.
    void ReadRows(uint8_t* ADest, int64_t ADestStride, int ARows);

  private:
    std::FILE* FFile = nullptr;
    int FWidth = 0, FHeight = 0, FChannels = 0;
    std::vector<uint8_t> FRow;
};

// True when the file starts like a PGM or PPM file ("P5" or "P6").
bool LooksLikePnm(const std::string& APath);

// Writes cells (grey, blue-green-red, or those with a fourth byte) as PGM or PPM.
void WritePnm(kestrel::TStream& AOut, const uint8_t* ACells, int AWidth, int AHeight, int ACellStride);

} // namespace kestreltool
