// Writes the benchmark corpus: photo-like synthetic pictures (gradients, hard-edged shapes,
// sensor noise) at about 0.3, 2 and 12 megapixels, each as 4:2:0, 4:2:2, 4:4:4 and greyscale
// baseline JPEG at quality 75 and 95.
//   jpegdec_make_corpus OUTDIR
#include "SyntheticPicture.h"

#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    struct Size {
        const char* name;
        int width, height;
    };
    // Three sizes times four samplings times two qualities give 24 files; 4000 x 3000 is the
    // 12-megapixel size.
    const Size sizes[] = {{"0.3mp", 640, 480}, {"2mp", 1920, 1080}, {"12mp", 4000, 3000}};
    struct Sampling {
        const char* name;
        int tj;
    };
    const Sampling samplings[] = {{"420", TJSAMP_420}, {"422", TJSAMP_422}, {"444", TJSAMP_444}, {"grey", TJSAMP_GRAY}};
    tjhandle tj = tjInitCompress();
    if (!tj) return 1;
    uint32_t seed = 7;
    for (const Size& s : sizes) {
        const auto rgb = synthetic::picture(s.width, s.height, 3, seed);
        // The grey picture takes the same seed as the colour one, before the post-increment, so
        // the sizes use seeds 7, 8 and 9, each shared by its two pictures.
        const auto grey = synthetic::picture(s.width, s.height, 1, seed++);
        for (const Sampling& sm : samplings)
            for (int quality : {75, 95}) {
                const bool isGrey = sm.tj == TJSAMP_GRAY;
                unsigned char* jpeg = nullptr;
                // A null buffer and zero size let tjCompress2 allocate the output, which tjFree
                // releases once it is written.
                unsigned long size = 0;
                // Pitch 0 means rows packed at width times bytes per pixel. Greyscale sampling
                // takes the one-channel picture with TJPF_GRAY; the others take the RGB one.
                if (tjCompress2(tj, isGrey ? grey.data() : rgb.data(), s.width, 0, s.height,
                                isGrey ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, sm.tj, quality, 0) != 0) {
                    std::fprintf(stderr, "encode failed: %s\n", tjGetErrorStr2(tj));
                    return 1;
                }
                // For example, 2mp at 4:2:2 and quality 95 gives 2mp_422_q95.jpg, which is also
                // printed on its own line.
                const auto name = std::string(s.name) + "_" + sm.name + "_q" + std::to_string(quality) + ".jpg";
                std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(jpeg), long(size));
                tjFree(jpeg);
                std::printf("%s\n", name.c_str());
            }
    }
    tjDestroy(tj);
    return 0;
}
