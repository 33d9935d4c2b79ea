#include "config/LocalServer.h"
#include "support/ConnectorError.h"

#include "Refusal.h"

#include <gtest/gtest.h>

namespace pellum {
namespace {

const std::string kBadNamespace = "Invalid namespace. Use up to 24 lowercase letters, digits, or "
                                  "hyphens, starting with a letter.";
const std::string kBadName = "Name must contain 1–80 characters.";
const std::string kBadUrl = "Invalid local URL.";
const std::string kNotLoopback =
    "HTTP servers must use a loopback URL without embedded credentials.";
const std::string kNoCommand = "Provide a command and argument list.";
const std::string kBadVariable = "Invalid environment variable name.";
const std::string kReserved = "Reserved or invalid HTTP header.";
const std::string kBadValue = "Invalid or duplicate HTTP header.";

using test::refusal;

LocalServer stdioServer() {
  LocalServer server("tools", "Tools", "stdio");
  server.command = "tool";
  server.args = std::vector<std::string>{};
  return server;
}

LocalServer httpServer(std::string url) {
  LocalServer server("web", "Web", "http");
  server.url = std::move(url);
  return server;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += unit;
  }
  return text;
}

TEST(LocalServerRules, Namespaces) {
  struct Case {
    std::string slug;
    bool valid;
  } cases[] = {{"a", true},
               {"notes-2-", true},
               {repeat("a", 24), true},
               {repeat("a", 25), false},
               {"", false},
               {"1abc", false},
               {"-abc", false},
               {"Abc", false},
               {"ab_c", false},
               {"ab c", false},
               {"é", false}};
  for (const Case &c : cases) {
    LocalServer server = stdioServer();
    server.slug = c.slug;
    EXPECT_EQ(refusal([&] { server.validate(); }), c.valid ? "" : kBadNamespace) << c.slug;
    EXPECT_EQ(LocalServer::isNamespace(c.slug), c.valid) << c.slug;
  }
}

TEST(LocalServerRules, NamesCountUserPerceivedCharacters) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"x", true},
               {repeat("a", 80), true},
               {repeat("a", 81), false},
               {repeat("\xF0\x9F\x98\x80", 80), true}, // 320 bytes, 80 emoji
               {repeat("\xF0\x9F\x98\x80", 81), false},
               {repeat(family, 80), true},
               {repeat("e\xCC\x81", 80), true}, // e + combining acute
               {"", false},
               {"ok\xFF", false},
               {"\xC0\xAF", false}};
  for (const Case &c : cases) {
    LocalServer server = stdioServer();
    server.name = c.name;
    EXPECT_EQ(refusal([&] { server.validate(); }), c.valid ? "" : kBadName) << c.name.size();
  }
}

TEST(LocalServerRules, HttpUrls) {
  struct Case {
    std::optional<std::string> url;
    std::string message;
  } cases[] = {
      {"http://localhost:3000/mcp", ""},
      {"https://[::1]:8443/mcp", ""},
      {"http://127.0.0.1/mcp?x=1", ""},
      {"http://localhost", ""},
      {std::nullopt, kBadUrl},
      {"http://localhost/a%2Fb?q=%20#", kNotLoopback},
      {"http://localhost/a%2Fb?q=%20", ""},
      // Well-formed references without an http(s) scheme are wrong URLs, not unreadable ones.
      {"", kNotLoopback},
      {"/mcp", kNotLoopback},
      {"localhost:8080/mcp", kNotLoopback},
      {"mcp", kNotLoopback},
      {"//localhost/mcp", kNotLoopback},
      {"not a url", kBadUrl},
      {"http://localhost/%zz", kBadUrl},
      {"http://localhost/%2", kBadUrl},
      {"http://localhost/mcp?x=%zz", kBadUrl},
      {"http://localhost/mcp#%g0", kBadUrl},
      {"http://localhost/m\xc3\xa9", kBadUrl},
      {"http://localhost/a b", kBadUrl},
      {"http://local host/", kBadUrl},
      {"http://[::1/", kBadUrl},
      {"http://[::g]/", kBadUrl},
      {"http://localhost:80a/", kBadUrl},
      {"http://localhost/#a#b", kBadUrl},
      {"1http://localhost/", kBadUrl},
      {"http://127.0.0.2/", kNotLoopback},
      {"http://127.1/", kNotLoopback},
      {"http://[0:0::1]/", kNotLoopback},
      {"http://LOCALHOST/", kNotLoopback},
      {"http://example.com/", kNotLoopback},
      {"http://localhost.example.com/", kNotLoopback},
      {"HTTP://localhost/", kNotLoopback},
      {"ftp://localhost/", kNotLoopback},
      {"http:/localhost/", kNotLoopback},
      {"http://user:pass@localhost/", kNotLoopback},
      {"http://user@localhost/", kNotLoopback},
      {"http://@localhost/", kNotLoopback},
      {"http://localhost/#frag", kNotLoopback},
      {"http://localhost/#", kNotLoopback},
  };
  for (const Case &c : cases) {
    LocalServer server("web", "Web", "http");
    server.url = c.url;
    EXPECT_EQ(refusal([&] { server.validate(); }), c.message) << c.url.value_or("(absent)");
  }
}

TEST(LocalServerRules, TransportsNeedTheirFields) {
  LocalServer server = stdioServer();
  EXPECT_EQ(refusal([&] { server.validate(); }), "");
  server.args.reset();
  EXPECT_EQ(refusal([&] { server.validate(); }), kNoCommand);
  server = stdioServer();
  server.command = "";
  EXPECT_EQ(refusal([&] { server.validate(); }), kNoCommand);
  server = stdioServer();
  server.type = "sse";
  EXPECT_EQ(refusal([&] { server.validate(); }), kNoCommand);

  LocalServer web = httpServer("http://localhost:1/");
  web.headers = HeaderMap{{"Host", "x"}};
  EXPECT_EQ(refusal([&] { web.validate(); }), kReserved);
}

TEST(LocalServerRules, EnvironmentVariableNamesAreCheckedInEveryPlace) {
  auto withBad = [](auto change) {
    LocalServer server = httpServer("http://localhost:1/");
    server.envNames = std::vector<std::string>{"OK_1", "_x"};
    change(server);
    return refusal([&] { server.validate(); });
  };
  EXPECT_EQ(withBad([](LocalServer &) {}), "");
  EXPECT_EQ(withBad([](LocalServer &s) { s.envNames->push_back("1BAD"); }), kBadVariable);
  EXPECT_EQ(withBad([](LocalServer &s) { s.envNames->push_back(""); }), kBadVariable);
  EXPECT_EQ(withBad([](LocalServer &s) {
              s.headerEnv = HeaderMap{{"x-a", "BAD-NAME"}};
            }),
            kBadVariable);
  // Header names of headerEnv are checked only when headers are built.
  EXPECT_EQ(withBad([](LocalServer &s) { s.headerEnv = HeaderMap{{"Host", "OK"}}; }), "");
  EXPECT_EQ(withBad([](LocalServer &s) { s.authorizationEnv = "A B"; }), kBadVariable);
  EXPECT_EQ(withBad([](LocalServer &s) {
              s.basicAuth = LocalServer::BasicAuth{"U", "P=1"};
            }),
            kBadVariable);
  // The order of checks: the URL rule comes before the variable names.
  EXPECT_EQ(withBad([](LocalServer &s) {
              s.url = "http://example.com/";
              s.authorizationEnv = "A B";
            }),
            kNotLoopback);
}

TEST(LocalServerRules, HeaderMaps) {
  struct Case {
    HeaderMap headers;
    std::string message;
  } cases[] = {
      {{{"X-Api-Key", "v"}, {"x-other", "\tvalue with tab\t"}}, ""},
      {{{"x-empty", ""}}, ""},
      {{{"X-A", "1"}, {"x-a", "2"}}, kBadValue},
      {{{"Content-Type", "text/plain"}}, kReserved},
      {{{"MCP-SESSION-ID", "1"}}, kReserved},
      {{{"CF-Connecting-IP", "1"}}, kReserved},
      {{{"Sec-Fetch-Mode", "1"}}, kReserved},
      {{{"x-forwarded-for", "1"}}, kReserved},
      {{{"x-forwarded", "1"}}, ""},
      {{{"x key", "1"}}, kReserved},
      {{{"x:key", "1"}}, kReserved},
      {{{"", "1"}}, kReserved},
      {{{"x-a", "line\nfeed"}}, kBadValue},
      {{{"x-a", std::string("nul\0byte", 8)}}, kBadValue},
      {{{"x-a", "del\x7f"}}, kBadValue},
      {{{"x-a", repeat("v", 8192)}}, ""},
      {{{"x-a", repeat("v", 8193)}}, kBadValue},
      {{{"x-a", "caf\xC3\xA9 \xE2\x80\x94 ok"}}, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(refusal([&] { LocalServer::validateHeaders(c.headers); }), c.message)
        << c.headers.begin()->first;
  }
}

TEST(LocalServerRules, HeaderCountLimit) {
  HeaderMap headers;
  for (int i = 0; i < 32; ++i) {
    headers["x-h" + std::to_string(i)] = "v";
  }
  EXPECT_EQ(refusal([&] { LocalServer::validateHeaders(headers); }), "");
  headers["x-h32"] = "v";
  EXPECT_EQ(refusal([&] { LocalServer::validateHeaders(headers); }), "Too many HTTP headers.");
  // The count is checked before any name.
  headers["Host"] = "v";
  EXPECT_EQ(refusal([&] { LocalServer::validateHeaders(headers); }), "Too many HTTP headers.");
}

TEST(LocalServerRules, ValidatedHeadersHaveLowerCaseNamesAndUnchangedValues) {
  HeaderMap result = LocalServer::validateHeaders({{"X-Api-KEY", "  Mixed Case  "}});
  EXPECT_EQ(result, (HeaderMap{{"x-api-key", "  Mixed Case  "}}));
}

TEST(LocalHeaders, LayersOverwriteInOrder) {
  LocalServer server = httpServer("http://localhost:1/");
  server.headers = HeaderMap{{"X-Key", "fixed"}, {"X-Keep", "kept"}, {"Authorization", "fixed"}};
  server.headerEnv = HeaderMap{{"x-KEY", "KEY_VAR"}, {"X-Empty", "EMPTY"}};
  Environment environment{{"KEY_VAR", "from-env"}, {"EMPTY", ""}, {"AUTH", "Bearer t"}};
  EXPECT_EQ(
      server.localHeaders(environment),
      (HeaderMap{
          {"x-key", "from-env"}, {"x-keep", "kept"}, {"x-empty", ""}, {"authorization", "fixed"}}));

  server.authorizationEnv = "AUTH";
  EXPECT_EQ(server.localHeaders(environment)["authorization"], "Bearer t");

  server.basicAuth = LocalServer::BasicAuth{"USER", "PASS"};
  environment["USER"] = "user";
  environment["PASS"] = "pa:ss";
  EXPECT_EQ(server.localHeaders(environment)["authorization"], "Basic dXNlcjpwYTpzcw==");
  environment["USER"] = "";
  environment["PASS"] = "";
  EXPECT_EQ(server.localHeaders(environment)["authorization"], "Basic Og==");
}

TEST(LocalHeaders, Failures) {
  const Environment environment{{"SET", "v"}, {"EMPTY", ""}, {"BAD", "a\nb"}, {"COLON", "a:b"}};
  struct Case {
    const char *label;
    void (*change)(LocalServer &);
    std::string message;
  } cases[] = {
      {"missing header variable",
       [](LocalServer &s) {
         s.headerEnv = HeaderMap{{"x-a", "NONE"}};
       },
       "Missing local header environment variable."},
      {"reserved headerEnv name",
       [](LocalServer &s) {
         s.headerEnv = HeaderMap{{"Host", "SET"}};
       },
       kReserved},
      {"control character from env",
       [](LocalServer &s) {
         s.headerEnv = HeaderMap{{"x-a", "BAD"}};
       },
       kBadValue},
      {"missing authorization", [](LocalServer &s) { s.authorizationEnv = "NONE"; },
       "Missing local authorization environment variable."},
      {"empty authorization", [](LocalServer &s) { s.authorizationEnv = "EMPTY"; },
       "Missing local authorization environment variable."},
      {"bad authorization value", [](LocalServer &s) { s.authorizationEnv = "BAD"; }, kBadValue},
      {"missing basic user",
       [](LocalServer &s) {
         s.basicAuth = LocalServer::BasicAuth{"NONE", "SET"};
       },
       "Missing or invalid local Basic authentication."},
      {"missing basic password",
       [](LocalServer &s) {
         s.basicAuth = LocalServer::BasicAuth{"SET", "NONE"};
       },
       "Missing or invalid local Basic authentication."},
      {"colon in basic user",
       [](LocalServer &s) {
         s.basicAuth = LocalServer::BasicAuth{"COLON", "SET"};
       },
       "Missing or invalid local Basic authentication."},
      {"bad fixed header",
       [](LocalServer &s) {
         s.headers = HeaderMap{{"te", "x"}};
       },
       kReserved},
  };
  for (const Case &c : cases) {
    LocalServer server = httpServer("http://localhost:1/");
    c.change(server);
    EXPECT_EQ(refusal([&] { server.localHeaders(environment); }), c.message) << c.label;
  }
}

} // namespace
} // namespace pellum
