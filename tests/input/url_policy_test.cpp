/*
 * Tests how an input's text is told apart as URL or path, and which protocols a URL may then use.
 * url_scheme and is_url are checked on both kinds of text. protocol_whitelist is checked three
 * ways: for the list it returns for a scheme, for the AudioError on a scheme it doesn't take, and
 * for the AudioError on a host or port that can't be right. The error texts are part of what is
 * tested, so rewording a message means changing the cases here.
 */
#include "url_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rules/audio_types.hpp"

namespace korvane_input {
namespace {

struct SchemeCase {
  const char* text;
  const char* scheme;  // "" for a path
};

class UrlScheme : public testing::TestWithParam<SchemeCase> {};

TEST_P(UrlScheme, TellsUrlsFromPaths) {
  const SchemeCase c = GetParam();
  EXPECT_EQ(url_scheme(c.text), c.scheme);
  // is_url must agree with url_scheme: true exactly where the expected scheme isn't empty.
  EXPECT_EQ(is_url(c.text), *c.scheme != '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, UrlScheme,
    testing::Values(SchemeCase{"http://127.0.0.1:8000/live.mp3", "http"},
                    SchemeCase{"HTTPS://example.invalid/x", "https"},
                    SchemeCase{"rtmp://h/app/key", "rtmp"}, SchemeCase{"srt://h:9000", "srt"},
                    SchemeCase{"udp://@:1234", "udp"}, SchemeCase{"hls+http://h/x", "hls+http"},
                    // Paths, also with colons in them.
                    SchemeCase{"recording.wav", ""}, SchemeCase{"/tmp/a:b.wav", ""},
                    SchemeCase{"c:/music/a.mp3", ""}, SchemeCase{"http:/one-slash", ""},
                    SchemeCase{"1http://x", ""}, SchemeCase{"file:name.wav", ""},
                    SchemeCase{"", ""}, SchemeCase{"-", ""}));

struct WhitelistCase {
  const char* url;
  const char* whitelist;
};

class Whitelist : public testing::TestWithParam<WhitelistCase> {};

TEST_P(Whitelist, KeepsToTheFamily) {
  EXPECT_EQ(protocol_whitelist(GetParam().url), GetParam().whitelist);
}

INSTANTIATE_TEST_SUITE_P(
    Families, Whitelist,
    testing::Values(WhitelistCase{"http://h/stream", "http,https,tcp,tls,crypto"},
                    WhitelistCase{"https://h/list.m3u8", "http,https,tcp,tls,crypto"},
                    WhitelistCase{"rtmp://h/a", "rtmp,tcp"},
                    WhitelistCase{"rtsp://h/a", "rtsp,rtp,udp,tcp"},
                    WhitelistCase{"srt://h:1", "srt"}, WhitelistCase{"udp://@:1", "udp"}));

TEST(Whitelist, NoFamilyOpensLocalFiles) {
  for (const char* url : {"http://h", "https://h", "rtmp://h", "rtmps://h", "rtsp://h",
                          "rtsps://h", "srt://h", "udp://h", "rtp://h"}) {
    // The added commas let the searches match whole names, also at either end of the list.
    const std::string w = "," + protocol_whitelist(url) + ",";
    EXPECT_EQ(w.find(",file,"), std::string::npos) << url;
    EXPECT_EQ(w.find(",pipe,"), std::string::npos) << url;
  }
}

TEST(Whitelist, RefusesOtherSchemesNamingThem) {
  for (const char* url : {"file:///etc/passwd", "ftp://h/x", "concat://a|b", "hls+http://h/x",
                          "gopher://h"}) {
    try {
      protocol_whitelist(url);
      // Reached when nothing was thrown; it records the failure without ending the loop, so the
      // remaining URLs are still tried.
      ADD_FAILURE() << url;
    } catch (const AudioError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'" + url_scheme(url) + "' URL"), std::string::npos) << what;
      EXPECT_NE(what.find("http, https, rtmp"), std::string::npos) << what;
    }
  }
}

struct AuthorityCase {
  const char* url;
  const char* why;  // "" where the URL is opened
};

class Authority : public testing::TestWithParam<AuthorityCase> {};

TEST_P(Authority, RefusesWhatCanNeverBeReached) {
  const AuthorityCase c = GetParam();
  if (*c.why == '\0') {
    EXPECT_NO_THROW(protocol_whitelist(c.url));
    return;
  }
  try {
    protocol_whitelist(c.url);
    ADD_FAILURE() << c.url;
  } catch (const AudioError& e) {
    // Compares the whole message, so `why` holds just the part after the fixed beginning.
    EXPECT_EQ(std::string(e.what()), std::string("not a URL that can be opened: ") + c.why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Authority,
    testing::Values(
        AuthorityCase{"http://127.0.0.1:8000/live.mp3", ""}, AuthorityCase{"http://h", ""},
        AuthorityCase{"http://h:/x", ""}, AuthorityCase{"https://u:p@h:443/x", ""},
        AuthorityCase{"http://[::1]:8000/x", ""}, AuthorityCase{"http://[::1]/x", ""},
        AuthorityCase{"http://h/a:b@c:99999", ""}, AuthorityCase{"udp://@:1234", ""},
        AuthorityCase{"srt://:9000?mode=listener", ""}, AuthorityCase{"http://h:65535", ""},
        AuthorityCase{"http://h:99999/x", "the port '99999' is not a number from 1 to 65535"},
        AuthorityCase{"http://h:0/x", "the port '0' is not a number from 1 to 65535"},
        AuthorityCase{"rtsp://h:8o/x", "the port '8o' is not a number from 1 to 65535"},
        AuthorityCase{"http://h:123456/x", "the port '123456' is not a number from 1 to 65535"},
        AuthorityCase{"http://[::1/x", "the host's '[' has no ']'"},
        AuthorityCase{"http://[::1]x/x", "after the host's ']' comes 'x', not ':PORT'"},
        AuthorityCase{"http:///x", "it names no host"},
        AuthorityCase{"rtmp://:1935/app", "it names no host"},
        AuthorityCase{"https://user@/x", "it names no host"}));

}  // namespace
}  // namespace korvane_input
