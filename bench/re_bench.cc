// Speed of the pattern matcher on the patterns content detection runs for every
// URI it classifies: the scheme pattern and the tavp link pattern.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/re/atl_re.h"
#include "base/utf.h"

namespace {

std::vector<std::u16string> SampleUris() {
  const char* uris[] = {
      "http://media.example.com/videos/2023/11/holiday-special-episode-01-1080p.mp4",
      "https://cdn.example.net/content/a7f3/9b2c/stream/segment/master_playlist_high.m3u8"
      "?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0&expires=1700000000",
      "HTTP://DOWNLOADS.EXAMPLE.ORG/ARCHIVE/LECTURES/PHYSICS-101/LECTURE-07-WAVES.AVI",
      "HTTPS://Video.Example.COM/Watch/Series/Season-2/Episode-14/Full.HD.x264.mkv",
      "tavp://734003200|https%3A%2F%2Fseed.example.com%2Ffiles%2Fmovie.mkv|The.Movie.2021.mkv",
      "TAVP://1048576|http%3A%2F%2Fmirror.example.org%2Fpub%2Fclip.mp4|Clip.MP4",
      "https://example.com/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/file.webm",
      "http://192.168.1.20:8080/share/family/2019-summer/beach-day/VID_20190712_151233.mp4",
      "https://static.example.co.uk/trailers/feature-presentation/trailer-2-final-4k.mov"
      "?utm_source=newsletter&utm_medium=email&utm_campaign=spring_release",
      "hTtP://MiXeD.CaSe.Example.Com/Path/To/Some/Resource/With/Mixed/Case/Video.Mp4",
      "tavp://2147483648|https%3A%2F%2Fa.example.net%2Fx%2Fy%2Fz%2Fbig-archive.iso"
      "%3Fsig%3Dabcdef0123456789|Big Archive Disc Image (Remastered Edition).iso",
      "https://user:secret@private.example.com/members/downloads/exclusive/content-7781.zip",
      "http://example.com/search?q=corvane+download+manager&lang=en&page=3&sort=relevance",
      "https://very-long-subdomain-name-for-testing.region-eu-west-3.storage.example.com/"
      "bucket-name-000123/objects/2024/01/15/uploads/video/raw/original-upload-final.mp4",
      "tavp://524288000|http%3A%2F%2Fcdn.example.com%2Fseries%2Fs01e01.mkv|S01E01.mkv",
      "HTTPS://EXAMPLE.COM/%E4%B8%8B%E8%BD%BD/%E7%94%B5%E5%BD%B1/%E6%96%87%E4%BB%B6.mp4",
      "http://a.example/x.mp4",
      "https://www.example.org/library/audio-books/classic-literature/volume-3/chapter-12.mp3",
      "tavp://99999|https%3A%2F%2Fh.example%2Fp|Short.Name.avi",
      "https://api.example.com/v2/media/stream/8f14e45fceea167a5a36dedd4bea2543/playback.mp4"
      "?quality=auto&subtitles=en,fr,de&audio=stereo&start=0&end=7200",
  };
  std::vector<std::u16string> wide;
  for (const char* uri : uris) wide.push_back(tobric::Utf8ToUtf16(uri));
  return wide;
}

void MatchAll(benchmark::State& state, const char16_t* pattern, int groups_wanted) {
  const tobric::AtlRE re(pattern);
  const std::vector<std::u16string> uris = SampleUris();
  std::u16string groups[2];
  int64_t matched = 0;
  for (auto _ : state) {
    for (const std::u16string& uri : uris) {
      matched += re.Match(uri.c_str(), groups, groups_wanted) ? 1 : 0;
    }
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uris.size()));
  state.counters["matched_per_pass"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void BM_UriScheme(benchmark::State& state) { MatchAll(state, u"{[a-z]+}://.+", 1); }
BENCHMARK(BM_UriScheme);

void BM_TavpLink(benchmark::State& state) { MatchAll(state, u"tavp://{[^|]+}\\|[^|]+\\|{.*}", 2); }
BENCHMARK(BM_TavpLink);

// Compiling is paid once per object; callers that make a matcher per call pay it
// every time.
void BM_CompileUriScheme(benchmark::State& state) {
  for (auto _ : state) {
    tobric::AtlRE re(u"{[a-z]+}://.+");
    benchmark::DoNotOptimize(re.parse_error());
  }
}
BENCHMARK(BM_CompileUriScheme);

}  // namespace

BENCHMARK_MAIN();
