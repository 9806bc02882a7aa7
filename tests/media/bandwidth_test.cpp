// The media module's measure of a file's bandwidth, on real encodes made by ffmpeg at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media.h"
#include "platform/platform.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace tonwart;
using tonwart::testing::TempDir;

namespace {

// 25 seconds of music-like sound at 44.1 kHz stereo with content up to Nyquist: a stepped melody
// with harmonics over pink noise that swells on every beat like a hi-hat.
const std::string SOURCE =
    "aevalsrc=0.25*sin(2*PI*(220+55*mod(floor(t*4)\\,5))*t)+0.12*sin(2*PI*3*(220+55*mod(floor(t*4)\\,5))*t)"
    "+0.06*sin(2*PI*7*(330+40*mod(floor(t*3)\\,5))*t):s=44100:d=25[tune];"
    "anoisesrc=c=pink:a=0.2:r=44100:d=25:seed=3,volume='0.25+0.75*lt(mod(t\\,0.5)\\,0.08)':eval=frame[beat];"
    "[tune][beat]amix=inputs=2:normalize=0";

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
  const auto r = platform::run_process(args, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

struct Measure {
  int status;
  double hz;
  int cliff;
  std::string error;
};

Measure measure(const fs::path& file) {
  Measure m{};
  char error[512] = "";
  m.status = media::api().bandwidth(file.c_str(), &m.hz, &m.cliff, error, sizeof error);
  m.error = error;
  return m;
}

TEST(Bandwidth, LossyEncodesEndInACliffLosslessOnesDoNot) {
  TempDir dir;
  const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  ffmpeg({"-filter_complex", SOURCE, "-ac", "2", at("source.flac")});
  ffmpeg({"-i", at("source.flac"), "-t", "4", "-c:a", "libmp3lame", "-b:a", "128k", at("short.mp3")});
  struct Case {
    std::string name;
    std::vector<std::string> made;  // ffmpeg's arguments after the input, the output last
    std::string from = "source.flac";
    bool cliff;
    double low, high;  // where the bandwidth lies, Hz
  };
  const std::vector<Case> cases = {
      {"source.flac", {}, "", false, 21500, 22050},
      {"source.wav", {"-ar", "48000"}, "source.flac", false, 23500, 24000},
      {"mp3-128.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "source.flac", true, 15500, 17500},
      {"vorbis-128.ogg", {"-c:a", "libvorbis", "-b:a", "128k"}, "source.flac", true, 16000, 20000},
      {"opus-64.opus", {"-c:a", "libopus", "-b:a", "64k"}, "source.flac", true, 19000, 20800},
      {"aac-128.m4a", {"-c:a", "aac", "-b:a", "128k"}, "source.flac", true, 15000, 18500},
      // A lossless file holds no more than the lossy one it was made from.
      {"from-mp3.flac", {"-c:a", "flac"}, "mp3-128.mp3", true, 15500, 17500},
      {"from-opus.flac", {"-ar", "44100", "-c:a", "flac"}, "opus-64.opus", true, 19000, 20800},
      // Shorter than the stretch the measure spreads over: heard from its start.
      {"short.mp3", {}, "", true, 15500, 17500},
      // Genuine lossless files of little high content: a gentle low-pass, and an old mono
      // recording (a steeper, still gradual roll-off) with a little hiss.
      {"gentle.flac", {"-af", "lowpass=f=5000:p=2", "-c:a", "flac"}, "source.flac", false, 3000, 22050},
      {"old.flac",
       {"-af", "lowpass=f=3000:p=1,lowpass=f=3000,lowpass=f=4000,volume=-6dB", "-ac", "1", "-c:a", "flac"},
       "source.flac",
       false,
       3000,
       22050},
  };
  for (const Case& c : cases) {
    if (!c.from.empty()) {
      std::vector<std::string> args{"-i", at(c.from)};
      args.insert(args.end(), c.made.begin(), c.made.end());
      args.push_back(at(c.name));
      ffmpeg(args);
    }
    const Measure m = measure(at(c.name));
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m.status, TONWART_MEDIA_OK) << m.error;
    EXPECT_EQ(m.cliff, c.cliff ? 1 : 0) << m.hz << " Hz";
    EXPECT_GE(m.hz, c.low);
    EXPECT_LE(m.hz, c.high);
  }
}

TEST(Bandwidth, SilenceDamageAndTooLittleAudioFail) {
  TempDir dir;
  const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "30", at("silent.flac")});
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=0.05", at("blip.wav")});
  tonwart::testing::write_text(at("junk.mp3"), std::string(4000, 'x'));
  const std::pair<std::string, std::string> cases[] = {
      {"silent.flac", "kein Signal"},
      {"blip.wav", "zu kurz"},
      {"junk.mp3", "Audio nicht lesbar"},
      {"missing.flac", "Audio nicht lesbar"},
  };
  for (const auto& [name, part] : cases) {
    const Measure m = measure(at(name));
    EXPECT_EQ(m.status, TONWART_MEDIA_FAILED) << name;
    EXPECT_NE(m.error.find(part), std::string::npos) << name << ": " << m.error;
  }
}

}  // namespace
