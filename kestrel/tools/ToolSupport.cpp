/*
 * Supplies the tool's shared helpers: argument splitting into positional names and known options,
 * a hook that keeps the codec's first failing message, an output stream that writes a temporary
 * file beside the target and renames it over the target only in Commit, and binary PGM/PPM reading
 * and writing. Output runs through the OutputFile constructor, the codec's Write calls, then
 * Commit; the destructor, or the signal handler on interruption, removes the temporary file when
 * Commit was not reached. PNM files store red-green-blue and the codec's cells blue-green-red, so
 * both PNM directions swap the first and third byte.
 */
#include "ToolSupport.h"

#include "ksJpegImage.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestreltool {

// ---- Arguments --------------------------------------------------------------------------

int ParsedArgs::IntOption(const std::string& AName, int ALow, int AHigh, int ADefault) const {
    const auto It = Options.find(AName);
    if (It == Options.end()) return ADefault;
    const std::string& Text = It->second;
    char* End = nullptr;
    errno = 0;
    // Base 10 only, so '08' reads as 8; errno is cleared first so that an overflow shows as
    // ERANGE.
    const long Value = std::strtol(Text.c_str(), &End, 10);
    // Empty text, trailing characters and values outside ALow..AHigh all raise UsageError; with
    // the range 90..270, '45' and '90deg' are both refused.
    if (Text.empty() || *End != '\0' || errno != 0 || Value < ALow || Value > AHigh)
        throw UsageError(AName + " takes a whole number from " + std::to_string(ALow) + " to " + std::to_string(AHigh) +
                         ", not '" + Text + "'");
    return static_cast<int>(Value);
}

ParsedArgs ParseArgs(const std::vector<std::string>& AArgs, const std::vector<OptionSpec>& ASpecs,
                     size_t AMinPositional, size_t AMaxPositional) {
    ParsedArgs Result;
    bool OptionsEnded = false;
    for (size_t i = 0; i < AArgs.size(); ++i) {
        const std::string& Arg = AArgs[i];
        // A lone '-' and anything not starting with a dash are positional, as is everything after
        // '--'.
        if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
            Result.Positional.push_back(Arg);
            continue;
        }
        if (Arg == "--") {
            OptionsEnded = true;
            continue;
        }
        // '--crop=10x10+0+0' splits at the first '=' into name '--crop' and value '10x10+0+0';
        // without '=' the whole argument is the name.
        const size_t Equals = Arg.find('=');
        const std::string Name = Arg.substr(0, Equals);
        const auto Spec =
            std::find_if(ASpecs.begin(), ASpecs.end(), [&](const OptionSpec& S) { return Name == S.Name; });
        // Names are matched whole, so abbreviations and single-dash forms count as unknown.
        if (Spec == ASpecs.end()) throw UsageError("unknown option " + Name);
        if (!Spec->TakesValue) {
            if (Equals != std::string::npos) throw UsageError(Name + " takes no value");
            // A flag is stored with an empty value; Has only tests presence.
            Result.Options[Name] = "";
        } else if (Equals != std::string::npos) {
            Result.Options[Name] = Arg.substr(Equals + 1);
        } else if (i + 1 < AArgs.size()) {
            // The next argument is taken as the value even when it starts with a dash, so
            // '--rotate --flip' gives --rotate the value '--flip'. A repeated option keeps its
            // last value.
            Result.Options[Name] = AArgs[++i];
        } else {
            throw UsageError(Name + " needs a value");
        }
    }
    // The counts are checked only after every argument is read, so an unknown option is reported
    // before a missing file name.
    if (Result.Positional.size() < AMinPositional) throw UsageError("missing file name");
    if (Result.Positional.size() > AMaxPositional)
        throw UsageError("unexpected argument '" + Result.Positional.back() + "'");
    return Result;
}

// ---- Output files -----------------------------------------------------------------------

void CollectCodecMessages(kestrel::TksJpegImage& AImage, kestrel::TksWarnStyle AFailStyle, bool AVerbose,
                          std::string& AFailure) {
    // The lambda keeps a reference to AFailure, which is why the caller's string must stay alive
    // while the image can still report.
    AImage.SetOnDebugOut(
        [&AFailure, AFailStyle, AVerbose](kestrel::TObject*, kestrel::TksWarnStyle Style, const std::string& Message) {
            // Relies on the order of TksWarnStyle values: every style at AFailStyle or later
            // counts as a failure, and only the first such message is kept.
            if (Style >= AFailStyle && AFailure.empty()) AFailure = Message;
            if (AVerbose)
                std::cerr << "["
                          << "IHWF"[Style] << "] " << Message << '\n';
        });
}

void SaveJpegFile(kestrel::TksJpegImage& AImage, const std::string& AFailure, const char* AWhenEmpty,
                  const std::string& APath) {
    // Checked before OutputFile is made, so a failed or empty image never creates even the
    // temporary file.
    if (!AFailure.empty() || !AImage.HasCoefficients()) throw ToolError(AFailure.empty() ? AWhenEmpty : AFailure);
    OutputFile File(APath);
    AImage.SaveToStream(File);
    // Without Commit, the OutputFile destructor would remove the temporary file and the target
    // would stay as it was.
    File.Commit();
}

namespace {

// The temporary file being written, removed by the signal handler when the tool is
// interrupted (a fixed buffer: the handler may only call async-signal-safe functions).
char gPendingTemp[4096] = {};

extern "C" void RemovePendingTemp(int ASignal) {
    // An empty buffer means no temporary file is pending.
    if (gPendingTemp[0] != '\0') ::unlink(gPendingTemp);
    // Restoring the default action and raising the signal again ends the process the way the
    // signal would have, once the file is gone.
    std::signal(ASignal, SIG_DFL);
    std::raise(ASignal);
}

void WatchSignals() {
    // A function-local static runs its initialiser once, so the handlers are installed by the
    // first OutputFile only.
    static const bool Installed = [] {
        for (int Signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(Signal, RemovePendingTemp);
        return true;
    }();
    (void)Installed;
}

std::string ErrorText() {
    return std::strerror(errno);
}

} // namespace

OutputFile::OutputFile(const std::string& APath) : FTarget(APath) {
    if (APath.empty()) throw ToolError("empty output file name");
    // Keeps room for the '.tmp-XXXXXX' suffix (11 characters) and the terminating zero inside
    // gPendingTemp's 4096 bytes.
    if (APath.size() + 16 > sizeof(gPendingTemp)) throw ToolError("output file name too long");
    WatchSignals();
    // The temporary name sits beside the target, so the later rename stays within one file system;
    // mkstemp replaces the six X's with a unique suffix and creates the file.
    std::string Pattern = APath + ".tmp-XXXXXX";
    const int Fd = ::mkstemp(Pattern.data());
    if (Fd < 0) throw ToolError("cannot create " + APath + ": " + ErrorText());
    FTemp = Pattern;
    // Recorded for the signal handler as soon as the file exists, terminating zero included.
    std::memcpy(gPendingTemp, FTemp.c_str(), FTemp.size() + 1);
    FFile = ::fdopen(Fd, "wb");
    if (FFile == nullptr) {
        ::close(Fd);
        // Discard unlinks the temporary file and clears gPendingTemp; FFile is still null here, so
        // it closes nothing and the descriptor is closed by hand just before.
        Discard();
        throw ToolError("cannot create " + APath + ": " + ErrorText());
    }
    // mkstemp makes the file private; the target gets the usual permissions.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    ::fchmod(Fd, 0666 & ~Mask);
}

OutputFile::~OutputFile() {
    // Also reached after Commit, when FTemp is empty and FFile null, so it then removes nothing.
    Discard();
}

void OutputFile::Discard() {
    // Each step tests or resets its own state, so a second call does nothing more.
    if (FFile != nullptr) std::fclose(FFile);
    FFile = nullptr;
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
    FTemp.clear();
    // Clearing the first byte is enough for the signal handler to see no pending file.
    gPendingTemp[0] = '\0';
}

int64_t OutputFile::Write(const void* ABuffer, int64_t ACount) {
    // Zero or negative counts write nothing and return 0.
    if (ACount <= 0) return 0;
    if (FFile == nullptr || std::fwrite(ABuffer, 1, static_cast<size_t>(ACount), FFile) != static_cast<size_t>(ACount))
        throw ToolError("cannot write " + FTarget + ": " + ErrorText());
    // FWritten is the position that Seek reports.
    FWritten += ACount;
    return ACount;
}

int64_t OutputFile::Seek(int64_t AOffset, kestrel::TSeekOrigin AOrigin) {
    // Written strictly in order: only the position can be asked.
    if (AOffset != 0 || AOrigin == kestrel::TSeekOrigin::soBeginning) throw ToolError("output is not seekable");
    return FWritten;
}

void OutputFile::Commit() {
    std::FILE* File = FFile;
    // FFile is cleared first so that the Discard calls below do not close the stream a second
    // time.
    FFile = nullptr;
    // fsync puts the data on disk before the rename makes it visible under the target's name.
    const bool Written = std::fflush(File) == 0 && ::fsync(::fileno(File)) == 0;
    const bool Closed = std::fclose(File) == 0;
    if (!Written || !Closed) {
        // errno is captured before Discard, whose own calls could change it.
        const std::string Why = ErrorText();
        Discard();
        throw ToolError("cannot write " + FTarget + ": " + Why);
    }
    if (std::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
        const std::string Why = ErrorText();
        Discard();
        throw ToolError("cannot create " + FTarget + ": " + Why);
    }
    // The temporary name now is the target, so clearing it keeps the destructor and the signal
    // handler from deleting the finished file.
    FTemp.clear();
    gPendingTemp[0] = '\0';
}

// ---- PNM --------------------------------------------------------------------------------

namespace {

// The next header number, after white space and comments.
int HeaderNumber(std::FILE* AFile, const std::string& APath) {
    int C = std::fgetc(AFile);
    for (;;) {
        // A '#' comment runs to the end of its line or of the file.
        if (C == '#') {
            while (C != '\n' && C != EOF) C = std::fgetc(AFile);
        } else if (C == ' ' || C == '\t' || C == '\r' || C == '\n') {
            C = std::fgetc(AFile);
        } else {
            break;
        }
    }
    int64_t Value = 0;
    if (C < '0' || C > '9') throw ToolError(APath + ": not a valid PGM or PPM header");
    while (C >= '0' && C <= '9') {
        Value = Value * 10 + (C - '0');
        // Stops beyond 1000000 so the accumulator and the int result cannot overflow; the size
        // check in PnmReader narrows this to 65535.
        if (Value > 1000000) throw ToolError(APath + ": picture size out of range");
        C = std::fgetc(AFile);
    }
    // Exactly one white-space character ends the header's last number.
    if (C != ' ' && C != '\t' && C != '\r' && C != '\n') throw ToolError(APath + ": not a valid PGM or PPM header");
    // Consuming one white-space character leaves the file at the first pixel byte after the
    // maximum value, as in 'P6\n640 480\n255\n'.
    return static_cast<int>(Value);
}

} // namespace

bool LooksLikePnm(const std::string& APath) {
    std::FILE* File = std::fopen(APath.c_str(), "rb");
    // An unreadable file counts as not PNM rather than raising an error.
    if (File == nullptr) return false;
    char Magic[2] = {};
    const bool Result = std::fread(Magic, 1, 2, File) == 2 && Magic[0] == 'P' && (Magic[1] == '5' || Magic[1] == '6');
    std::fclose(File);
    return Result;
}

PnmReader::PnmReader(const std::string& APath) {
    FFile = std::fopen(APath.c_str(), "rb");
    if (FFile == nullptr) throw ToolError("cannot open " + APath + ": " + ErrorText());
    try {
        char Magic[2] = {};
        if (std::fread(Magic, 1, 2, FFile) != 2 || Magic[0] != 'P' || (Magic[1] != '5' && Magic[1] != '6'))
            throw ToolError(APath + ": not a binary PGM or PPM file");
        // P5 is grey with one sample per pixel, P6 colour with three.
        FChannels = Magic[1] == '5' ? 1 : 3;
        FWidth = HeaderNumber(FFile, APath);
        FHeight = HeaderNumber(FFile, APath);
        const int MaxValue = HeaderNumber(FFile, APath);
        // Only a maximum value of 255 is accepted, so every sample is one byte.
        if (MaxValue != 255) throw ToolError(APath + ": only 8-bit samples (maximum value 255) are supported");
        if (FWidth < 1 || FHeight < 1 || FWidth > 65535 || FHeight > 65535)
            throw ToolError(APath + ": picture size " + std::to_string(FWidth) + "x" + std::to_string(FHeight) +
                            " outside 1..65535");
        // Measures the bytes after the header by seeking to the end and back: a 640x480 P6 file
        // needs 921600 bytes there.
        const long Start = std::ftell(FFile);
        if (Start < 0 || std::fseek(FFile, 0, SEEK_END) != 0) throw ToolError("cannot read " + APath);
        const int64_t Needed = int64_t{FWidth} * FHeight * FChannels;
        if (std::ftell(FFile) - Start < Needed) throw ToolError(APath + ": file is truncated");
        std::fseek(FFile, Start, SEEK_SET);
    } catch (...) {
        std::fclose(FFile);
        throw;
    }
    // One row of file samples, reused by every ReadRows call.
    FRow.resize(static_cast<size_t>(FWidth) * FChannels);
}

PnmReader::~PnmReader() {
    std::fclose(FFile);
}

void PnmReader::ReadRows(uint8_t* ADest, int64_t ADestStride, int ARows) {
    for (int y = 0; y < ARows; ++y, ADest += ADestStride) {
        // Rows are read in file order, so successive calls continue where the last one stopped.
        if (std::fread(FRow.data(), 1, FRow.size(), FFile) != FRow.size()) throw ToolError("input file is truncated");
        if (FChannels == 1) {
            std::memcpy(ADest, FRow.data(), FRow.size());
        } else {
            for (size_t x = 0; x < FRow.size(); x += 3) {
                // Swaps red and blue for the codec's blue-green-red cells; green stays in place.
                ADest[x] = FRow[x + 2];
                ADest[x + 1] = FRow[x + 1];
                ADest[x + 2] = FRow[x];
            }
        }
    }
}

void WritePnm(kestrel::TStream& AOut, const uint8_t* ACells, int AWidth, int AHeight, int ACellStride) {
    // A cell stride of 1 writes P5; any other stride writes P6.
    const bool Grey = ACellStride == 1;
    const std::string Header =
        std::string(Grey ? "P5\n" : "P6\n") + std::to_string(AWidth) + ' ' + std::to_string(AHeight) + "\n255\n";
    AOut.WriteBuffer(Header.data(), static_cast<int64_t>(Header.size()));
    std::vector<uint8_t> Row(static_cast<size_t>(AWidth) * (Grey ? 1 : 3));
    for (int y = 0; y < AHeight; ++y) {
        // Cell rows are packed: row y starts at y * AWidth * ACellStride with no padding.
        const uint8_t* Cell = ACells + static_cast<size_t>(y) * AWidth * ACellStride;
        for (int x = 0; x < AWidth; ++x, Cell += ACellStride) {
            if (Grey) {
                Row[static_cast<size_t>(x)] = Cell[0];
            } else if (ACellStride >= 3) {
                // Strides of 3 and 4 take the first three bytes as blue-green-red and write them
                // as red-green-blue; a fourth byte is skipped.
                Row[3 * static_cast<size_t>(x)] = Cell[2];
                Row[3 * static_cast<size_t>(x) + 1] = Cell[1];
                Row[3 * static_cast<size_t>(x) + 2] = Cell[0];
            } else { // grey and alpha
                // A stride of 2 repeats the grey byte into all three colour samples.
                std::fill_n(Row.begin() + 3 * x, 3, Cell[0]);
            }
        }
        AOut.WriteBuffer(Row.data(), static_cast<int64_t>(Row.size()));
    }
}

} // namespace kestreltool
