/*
 * Follows a model profile from its JSON file to the single HTTP request it makes. The URL rules
 * and the joining of the endpoint path are tested alone, then loading from a temporary file, then
 * complete() against a fake model server on this machine. A test sets the fake's reply before the
 * call and reads the recorded requests after it, which also shows when a failure came before
 * anything was sent. Failures are told apart by the code in the exception text, so those strings
 * are part of the contract.
 */
#include "kavzeledge/model_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "kavzeledge/private_store.h"
#include "platform/file.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace {

using kavzeledge::ModelProfile;
using kavzeledge::ModelProfileError;
using testsupport::FakeModelServer;
using testsupport::TempDir;
using zeledge::Json;

// The message of a ModelProfileError is its code. Success gives a text that is no code, so a
// missing failure shows up in the comparison. Any other exception escapes and fails the test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ModelProfileError& e) {
    return e.what();
  }
  return "(no error)";
}

// The key order matters: the request tests compare the sent body as text.
Json two_messages() {
  return Json::parse(R"([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hello"}])");
}

TEST(ValidateBaseUrl, AcceptsHttpsAndLocalHttpOnly) {
  struct Case {
    const char* url;
    bool accepted;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/v1", true, true},
      {"http://localhost:8080/v1", true, true},
      {"HTTP://LOCALHOST/v1", true, true},
      {"http://[::1]:9000/v1", true, true},
      {"http://host.docker.internal:11434/v1", true, true},
      {"https://api.example.com/v1", true, false},
      {"https://api.example.com/v1?", true, false},
      {"https://127.0.0.1/v1", true, true},
      {"http://api.example.com/v1", false, false},
      {"https://user@api.example.com/v1", false, false},
      {"https://user:pw@api.example.com/v1", false, false},
      {"http://localhost@api.example.com/v1", false, false},
      {"https://api.example.com/v1?x=1", false, false},
      {"https://api.example.com/v1#top", false, false},
      {"https://api.example.com:99999/v1", false, false},
      {"https://api.example.com:port/v1", false, false},
      {"https:///v1", false, false},
      {"ftp://127.0.0.1/v1", false, false},
      {"api.example.com/v1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      EXPECT_EQ(kavzeledge::validate_base_url(c.url), c.local);
    } else {
      // All refusals share this one code, so the local column means nothing for them.
      EXPECT_EQ(code_of([&] { kavzeledge::validate_base_url(c.url); }), "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL");
    }
  }
}

TEST(ChatCompletionsUrl, OneSlashAndNoQueryMarker) {
  // Trailing slashes collapse whatever their number, and empty "?" and "#" markers go before the
  // path is added; otherwise the path would end up inside the query. Scheme and host become lower
  // case, but the path keeps its case: /V1 stays /V1.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/v1", "https://h.example/v1/chat/completions"},
      {"https://h.example/v1/", "https://h.example/v1/chat/completions"},
      {"https://h.example/v1///", "https://h.example/v1/chat/completions"},
      {"https://h.example", "https://h.example/chat/completions"},
      {"https://h.example/", "https://h.example/chat/completions"},
      {"https://h.example/v1?", "https://h.example/v1/chat/completions"},
      {"https://h.example/v1/?#", "https://h.example/v1/chat/completions"},
      {"http://[::1]:8080/x/", "http://[::1]:8080/x/chat/completions"},
      {"HTTPS://H.Example:8443/V1", "https://h.example:8443/V1/chat/completions"},
  };
  for (const auto& [base, url] : cases) {
    EXPECT_EQ(kavzeledge::chat_completions_url(base), url) << base;
  }
}

class LoadProfile : public ::testing::Test {
 protected:
  // Writes to the same path each time, so a test can load several profiles in turn. The framework
  // builds a new fixture, and with it a new directory, for each test.
  std::string write(const std::string& text) {
    std::string path = dir.file("model-profile.json");
    platform::write_atomic(path, text);
    return path;
  }
  TempDir dir;
};

TEST_F(LoadProfile, MissingFileIsNoProfile) {
  // No file means no profile was set up, which is an empty result and not an error. A path that
  // exists but can't be read is an error, as the end of the refusals test shows.
  EXPECT_FALSE(kavzeledge::load_profile(dir.file("model-profile.json")).has_value());
}

TEST_F(LoadProfile, ValidFiles) {
  auto p = kavzeledge::load_profile(write(
      R"({"schema_v": "kavzeledge-model-profile.v1", "base_url": "https://api.example.com/v1", "model_id": "m-1", "api_key_file": "/k"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->base_url, "https://api.example.com/v1");
  EXPECT_EQ(p->model_id, "m-1");
  EXPECT_EQ(p->api_key_file, "/k");
  // The default when the file has no timeout_s, the one field here that may be left out.
  EXPECT_EQ(p->timeout_s, 30.0);
  // The path of the key file and the timeout stay out of the provenance.
  EXPECT_EQ(p->provenance().dump(), R"({"base_url":"https://api.example.com/v1","model_id":"m-1"})");

  p = kavzeledge::load_profile(write(
      R"({"schema_v": "kavzeledge-model-profile.v1", "base_url": "http://127.0.0.1:1/v1", "model_id": 7, "api_key_file": "", "timeout_s": 2.5})"));
  ASSERT_TRUE(p.has_value());
  // A numeric model id is taken over as text, so 7 becomes "7".
  EXPECT_EQ(p->model_id, "7");
  EXPECT_EQ(p->timeout_s, 2.5);
  p = kavzeledge::load_profile(write(
      R"({"schema_v": "kavzeledge-model-profile.v1", "base_url": "http://127.0.0.1:1/v1", "model_id": "m", "api_key_file": "", "timeout_s": 1})"));
  ASSERT_TRUE(p.has_value());
  // A whole number is as good as a fraction here, though the field is a double.
  EXPECT_EQ(p->timeout_s, 1.0);
}

TEST_F(LoadProfile, Refusals) {
  // These two pieces make a valid object once joined in braces, so a case that adds to them fails
  // for its addition alone.
  const std::string head = R"("schema_v": "kavzeledge-model-profile.v1", "model_id": "m", )";
  const std::string local = R"("base_url": "http://127.0.0.1:1/v1", "api_key_file": "")";
  struct Case {
    std::string text;
    std::string code;
  };
  // The second case lacks api_key_file: a profile without a key must still say so with an empty
  // string. For the timeout, being positive is not enough, as 0.0009 is refused, and 1e999 is
  // beyond the range of a double. A number as base_url gets the URL code and not the one for a
  // wrong field set.
  const Case cases[] = {
      {"{" + head + local + R"(, "extra": 1})", "PROFILE_FIELD_SET_INVALID"},
      {R"({"schema_v": "kavzeledge-model-profile.v1", "model_id": "m", "base_url": "http://127.0.0.1:1/v1"})",
       "PROFILE_FIELD_SET_INVALID"},
      {R"({"schema_v": "kavzeledge-model-profile.v2", "model_id": "m", )" + local + "}", "PROFILE_FIELD_SET_INVALID"},
      {R"({"schema_v": 1, "model_id": "m", )" + local + "}", "PROFILE_FIELD_SET_INVALID"},
      {"[1, 2]", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": 0})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": -3})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": 0.0009})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": 1e999})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": "30"})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": true})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + local + R"(, "timeout_s": null})", "PROFILE_FIELD_SET_INVALID"},
      {"{" + head + R"("base_url": "http://api.example.com/v1", "api_key_file": ""})",
       "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL"},
      {"{" + head + R"("base_url": 5, "api_key_file": ""})", "PROFILE_BASE_URL_MUST_BE_HTTPS_OR_LOCAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write(c.text);
    EXPECT_EQ(code_of([&] { kavzeledge::load_profile(path); }), c.code);
  }
  // Text that isn't JSON, a second model_id in an otherwise valid object, and a byte that can't
  // occur in UTF-8. A lenient parser would let the repeated key through and keep one of the two
  // values.
  for (const std::string& text :
       {std::string("{not json"), std::string("{" + head + local + ", \"model_id\": \"x\"}"), std::string("\xff{}")}) {
    SCOPED_TRACE(text);
    std::string path = write(text);
    // Detail follows the colon, so only the start is compared: rfind with position 0 finds the
    // prefix at the very beginning or nowhere.
    EXPECT_EQ(code_of([&] { kavzeledge::load_profile(path); }).rfind("PROFILE_UNREADABLE:", 0), 0u);
  }
  // A directory exists but has no text to read, so it counts as unreadable and not as missing.
  EXPECT_EQ(code_of([&] { kavzeledge::load_profile(dir.path()); }).rfind("PROFILE_UNREADABLE:", 0), 0u);
}

class Complete : public ::testing::Test {
 protected:
  ModelProfile local_profile(const std::string& key_file = "") const {
    // The extra slashes are there on purpose: the target seen by the fake shows whether complete()
    // joins the path properly.
    return ModelProfile{fake.base_url() + "/v1//", "model-x", key_file, 5.0};
  }
  // The mode is set after the write, so that cases can loosen or tighten it. Each call reuses one
  // path and replaces the key before it.
  std::string key_file(const std::string& key, mode_t mode = 0600) {
    std::string path = dir.file("model.key");
    kavzeledge::write_key(path, key);
    platform::set_mode(path, mode);
    return path;
  }
  FakeModelServer fake;
  TempDir dir;
};

TEST_F(Complete, SendsTheBodyInItsOrderToOnePath) {
  fake.answer_with("  the answer, as it came \n");
  // Spaces and the line break around the answer come back untouched; blanks matter only for
  // deciding whether an answer is empty.
  EXPECT_EQ(local_profile().complete(two_messages()), "  the answer, as it came \n");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  // Compared as raw text, so the order of the members and the spacing after commas and colons are
  // fixed too. The 700 is the default limit when the call passes no options.
  EXPECT_EQ(seen[0].body, R"({"model": "model-x", "messages": [{"role": "system", "content": "be brief"}, )"
                          R"({"role": "user", "content": "hello"}], "max_tokens": 700})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Without a key file the header is absent, not sent empty.
  EXPECT_FALSE(seen[0].header("Authorization").has_value());
}

TEST_F(Complete, TemperatureAndExtraBodyBelongToTheCall) {
  // max_tokens is also set to 64 in the options below. The extra body wins with 12 but keeps the
  // member's place before temperature, while the new member "reasoning" goes to the end.
  Json extra = Json::parse(R"({"max_tokens": 12, "reasoning": {"effort": "low"}})");
  kavzeledge::CompletionOptions options;
  options.max_tokens = 64;
  options.temperature = 0.25;
  // Options hold a pointer, so the JSON value has to live until the call is over.
  options.extra_body = &extra;
  ModelProfile profile = local_profile();
  profile.complete(two_messages(), options);
  kavzeledge::CompletionOptions short_one;
  short_one.max_tokens = 8;
  // The same profile is used again with other options. Its body has no temperature and no
  // reasoning, so nothing of the first call stayed in the profile.
  profile.complete(Json::parse(R"([{"role": "user", "content": "x"}])"), short_one);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"model": "model-x", "messages": [{"role": "system", "content": "be brief"}, )"
                          R"({"role": "user", "content": "hello"}], "max_tokens": 12, "temperature": 0.25, )"
                          R"("reasoning": {"effort": "low"}})");
  EXPECT_EQ(seen[1].body, R"({"model": "model-x", "messages": [{"role": "user", "content": "x"}], "max_tokens": 8})");
}

TEST_F(Complete, KeyGoesAsBearerAndNeverIntoAnError) {
  ModelProfile profile = local_profile(key_file("sk-local-secret"));
  profile.complete(two_messages());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-local-secret");
  EXPECT_EQ(seen[0].body.find("sk-local"), std::string::npos);
  EXPECT_EQ(profile.provenance().dump().find("sk-"), std::string::npos);

  // The server repeats the key in its error text. The resulting code carries the status and
  // nothing of the reply, so the key can't reach a log that way.
  fake.reply_raw(401, R"({"error": "bad key sk-local-secret"})");
  std::string code = code_of([&] { profile.complete(two_messages()); });
  EXPECT_EQ(code, "MODEL_CALL_FAILED:http_401");
}

TEST_F(Complete, KeyFailuresComeBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    // A function and not a ready profile, because the cases share one key file: it must be written
    // just before its own case runs.
    std::function<ModelProfile()> make;
    std::string code;
  };
  const Case cases[] = {
      {"key file 0644", [&] { return local_profile(key_file("sk-1", 0644)); }, "API_KEY_FILE_NOT_0600"},
      {"key file 0640", [&] { return local_profile(key_file("sk-1", 0640)); }, "API_KEY_FILE_NOT_0600"},
      {"missing key file", [&] { return local_profile(dir.file("none.key")); },
       "API_KEY_FILE_UNREADABLE_OR_UNPROTECTED"},
      {"blank key", [&] { return local_profile(key_file(" \t ")); }, "API_KEY_EMPTY"},
      {"hosted without key file",
       [&] {
         // An empty key file name is fine for a local model, but a hosted one can't be called
         // without a key.
         return ModelProfile{"https://api.example.invalid/v1", "m", "", 5.0};
       },
       "API_KEY_FILE_UNREADABLE_OR_UNPROTECTED"},
      {"key over http to a resolved name",
       [&] {
         return ModelProfile{"http://host.docker.internal:1/v1", "m", key_file("sk-1"), 5.0};
       },
       "MODEL_CALL_FAILED:key_needs_https"},
      {"key that would split a header", [&] { return local_profile(key_file("sk-a\r\nX-Injected: 1")); },
       "MODEL_CALL_FAILED:invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelProfile profile = c.make();
    std::string code = code_of([&] { profile.complete(two_messages()); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(code.find("sk-"), std::string::npos);
    // Leaves no key behind for the next case. Some cases never wrote one, so removing a missing
    // file has to be harmless.
    platform::remove_file(dir.file("model.key"));
  }
  EXPECT_TRUE(fake.requests().empty());
  // Despite the wording of the code, a stricter mode such as 0400 is accepted; what fails is
  // access for group or others.
  EXPECT_EQ(code_of([&] { local_profile(key_file("sk-ok", 0400)).complete(two_messages()); }), "(no error)");
}

TEST_F(Complete, BadRepliesAreCodedFailures) {
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {500, R"({"error": "overloaded"})", "MODEL_CALL_FAILED:http_500"},
      {200, "<html>not json</html>", "MODEL_CALL_FAILED:not_json"},
      {200, "", "MODEL_CALL_FAILED:not_json"},
      {200, R"({"choices": []})", "MODEL_ANSWER_SHAPE_INVALID"},
      {200, R"({"choices": {}})", "MODEL_ANSWER_SHAPE_INVALID"},
      {200, R"({"choices": [{"text": "hi"}]})", "MODEL_ANSWER_SHAPE_INVALID"},
      {200, R"({"choices": [{"message": {"role": "assistant"}}]})", "MODEL_ANSWER_SHAPE_INVALID"},
      {200, R"([1])", "MODEL_ANSWER_SHAPE_INVALID"},
      {200, R"({"choices": [{"message": {"content": "   "}}]})", "MODEL_ANSWER_EMPTY"},
      {200, R"({"choices": [{"message": {"content": "\u00a0\n"}}]})", "MODEL_ANSWER_EMPTY"},
      {200, R"({"choices": [{"message": {"content": null}}]})", "MODEL_ANSWER_EMPTY"},
      {200, R"({"choices": [{"message": {"content": 5}}]})", "MODEL_ANSWER_EMPTY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake.reply_raw(c.status, c.body);
    EXPECT_EQ(code_of([&] { local_profile().complete(two_messages()); }), c.code);
  }
}

TEST_F(Complete, AnUnansweredCallEndsAtItsTimeOut) {
  fake.hang();
  ModelProfile profile = local_profile();
  // Replaces the five seconds of the fixture, so the upper bound below would catch a call that
  // ignored this value.
  profile.timeout_s = 0.3;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { profile.complete(two_messages()); }), "MODEL_CALL_FAILED:timeout");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A little under 0.3, to allow for rounding in the timers.
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 5.0);
  // One request only: a timeout is not followed by a second try.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Complete, UnusableProfilesNeverWaitForEver) {
  // These profiles are built in code and never pass the checks of load_profile, so complete() has
  // to test the timeout itself. NaN is the awkward one: each ordering comparison with it is false,
  // so a plain "less than the minimum" would let it by.
  for (double t : {0.0, -1.0, 0.0005, std::nan(""), std::numeric_limits<double>::infinity()}) {
    ModelProfile profile = local_profile();
    profile.timeout_s = t;
    EXPECT_EQ(code_of([&] { profile.complete(two_messages()); }), "PROFILE_FIELD_SET_INVALID") << t;
  }
  ModelProfile nowhere{"http://127.0.0.1:1/v1", "m", "", 2.0};
  EXPECT_EQ(code_of([&] { nowhere.complete(two_messages()); }), "MODEL_CALL_FAILED:connection");
  // An array has no named members to merge into the request body.
  Json not_a_map = Json::array();
  kavzeledge::CompletionOptions odd;
  odd.extra_body = &not_a_map;
  EXPECT_EQ(code_of([&] { local_profile().complete(two_messages(), odd); }), "MODEL_CALL_FAILED:invalid_request");
  // The bad timeouts and the bad extra body were refused before a request went out.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
