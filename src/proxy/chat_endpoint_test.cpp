/*
 * Pins down both ends of the local chat endpoint: how a content type and body become a request or
 * a refusal, and how an outcome or error becomes the JSON and status a client receives. The
 * ChatRequest tests pass literal JSON to decode_chat_request and read back the request's messages,
 * pictures, tools and tool calls. The ChatAnswer tests build outcomes and errors by hand and hand
 * them to the answer functions, so no model is asked. Tables of named cases carry much of the
 * work, with the case's name or code printed when a check fails. The interface language is the one
 * piece of shared state changed here, and the test that changes it sets it back at its end.
 */
#include "proxy/chat_endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "llm_client/texts.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;

// The check has to read the whole media type, not a prefix: "application/jsonx" begins like JSON
// and is refused, while "application/vnd.api+json" passes through its "+json" ending.
// "application/+json" fails because nothing stands before the plus. Blanks around the value are
// tolerated.
TEST(ChatRequest, ContentTypes) {
  for (const char* ok : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json", " application/json "})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (const char* bad : {"", "text/plain", "application/jsonx", "application/+json", "text/json", "application/x-www-form-urlencoded"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

// The status tells which stage refused: 415 for the content type, 400 for text that is not one
// complete JSON value, 422 for valid JSON of the wrong shape. The first case sends a body that
// would decode under a JSON type, so only the type can be the cause.
TEST(ChatRequest, RefusalsCarryTheFixedTexts) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    // 4294967296 is 2^32, one more than an unsigned 32-bit max_tokens can hold, so it has to be
    // refused rather than wrap to 0. The largest value that fits, 4294967295, is accepted in
    // ReadsTheRecordAndIgnoresWhatItDoesNotName.
    int status;
    // Only the beginning of the text is compared, so a case can leave out the detail that follows
    // the fixed words, such as what the JSON parser reports.
    std::string starts;
  } cases[] = {
      {"no JSON type", "text/plain", R"({"messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", "application/json", "hello", 400, "Failed to parse the request body as JSON: "},
      {"cut off", "application/json", R"({"messages":[)", 400, "Failed to parse the request body as JSON: "},
      {"trailing characters", "application/json", R"({"messages":[]} x)", 400, "Failed to parse the request body as JSON: "},
      {"no messages", "application/json", R"({"model":"m"})", 422, "Failed to deserialize the JSON body into the target type: missing field `messages`"},
      {"message without role", "application/json", R"({"messages":[{"content":"hi"}]})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"a part of another kind", "application/json", R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{}}]}]})", 422, "Failed to deserialize the JSON body into the target type: messages[0].content[0]: content parts of type \"input_audio\" are not taken"},
      {"a text part without text", "application/json", R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})", 422, "Failed to deserialize the JSON body into the target type: messages[0].content[0]: a text part needs"},
      {"content null", "application/json", R"({"messages":[{"role":"user","content":null}]})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"duplicate key", "application/json", R"({"messages":[],"messages":[]})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `messages`"},
      {"max_tokens too large", "application/json", R"({"messages":[],"max_tokens":4294967296})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"max_tokens negative", "application/json", R"({"messages":[],"max_tokens":-1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"stream not a boolean", "application/json", R"({"messages":[],"stream":"yes"})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto r = decode_chat_request(c.type, c.body);
    // Has to be an ASSERT: reading error() of an expected that holds a value is undefined
    // behaviour, so the test must stop here if the body was accepted.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.starts)) << c.name << ": " << r.error().text;
  }
}

// A picture that is not taken is refused in the user's own words, naming where it is.
TEST(ChatRequest, PictureRefusalsAreTheUsersOwnWords) {
  // One complete content part as JSON text, not just the address, so that joining it to itself
  // with a comma gives a message with two valid pictures. Each would be taken alone; only the
  // count is wrong.
  const std::string dot =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="}})";
  struct Case {
    const char* name;
    const char* language;
    // Raw JSON placed between the brackets of the content list. It may hold several parts
    // separated by commas, which is how the two-picture case is made.
    std::string part;
    // The complete text, compared with equality rather than by its beginning. These refusals lack
    // the "Failed to deserialize" words of the other 422 answers, and the position in them counts
    // from 0: with two pictures the second is the one refused, hence content[1].
    std::string text;
  } cases[] = {
      {"a picture on the web", "en", R"({"type":"image_url","image_url":{"url":"https://example.org/a.png"}})",
       "The picture at messages[0].content[0] is not taken: pictures are taken only inline, as a data: address with base64 (data:image/png;base64,…); a picture on the web is not fetched."},
      {"a picture on the web", "fr", R"({"type":"image_url","image_url":{"url":"https://example.org/a.png"}})",
       "L’image en messages[0].content[0] n’est pas acceptée : seules les images intégrées sont acceptées, sous forme d’adresse data: en base64 (data:image/png;base64,…) ; une image sur le web n’est pas téléchargée."},
      {"no picture in the data", "de", R"({"type":"image_url","image_url":{"url":"data:image/png;base64,aGVsbG8="}})",
       "Das Bild an messages[0].content[0] lässt sich nicht öffnen. Schick es als PNG, JPEG, GIF oder WebP, in Base64 in einer data:-Adresse."},
      {"a data address without data", "en", R"({"type":"image_url","image_url":"data:image/png;base64"})",
       "The picture at messages[0].content[0] does not open. Send it as PNG, JPEG, GIF or WebP, in base64 in a data: address."},
      {"no base64", "it", R"({"type":"image_url","image_url":"data:text/plain,hello"})",
       "L’immagine in messages[0].content[0] non si apre. Inviala come PNG, JPEG, GIF o WebP, in base64 in un indirizzo data:."},
      {"two pictures", "zh", dot + "," + dot, "messages[0].content[1]：一条消息最多只能带一张图片。请将其他图片放在单独的消息中发送。"},
      {"an image part without its address", "es", R"({"type":"image_url"})",
       "messages[0].content[0]: una parte de imagen necesita su \"image_url\" (una dirección data:)."},
  };
  for (const auto& c : cases) {
    // Must come before the decode call: the refusal's text is already composed in the result, so a
    // later change of language would not alter it.
    llm_client::set_ui_language(c.language);
    auto r = decode_chat_request("application/json", R"({"messages":[{"role":"user","content":[)" + c.part + "]}]}");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, 422) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name << " (" << c.language << ")";
  }
  llm_client::set_ui_language("");  // the system's language again, as the other tests see it
}

// Keys the request has no field for ("name" in a message, "top_p", "n") do not cause a refusal, so
// clients may send more than is used. For the optional fields tried here, an explicit null is
// accepted as well.
TEST(ChatRequest, ReadsTheRecordAndIgnoresWhatItDoesNotName) {
  auto r = decode_chat_request("application/json", R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi","name":"x"}],
      "temperature":1,"max_tokens":4294967295,"stream":true,"top_p":0.5,"n":1})");
  // The streamed error text is evaluated only when the assertion fails, which is exactly when r
  // holds an error, so r.error() is not touched on success.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->request.model, "gpt-4o");
  ASSERT_EQ(r->request.messages.size(), 1u);
  EXPECT_EQ(r->request.messages[0].role, "user");
  EXPECT_EQ(r->request.messages[0].content, "hi");
  // The body has the integer 1, not 1.0: a whole number is accepted where a float is stored.
  EXPECT_EQ(r->request.temperature, 1.0f);
  EXPECT_EQ(r->request.max_tokens, 4294967295u);
  EXPECT_EQ(r->request.stream, true);
  EXPECT_TRUE(r->tools.empty());
  // An empty list of messages decodes, unlike a missing "messages" key, which is a 422. A null
  // model ends as nullopt, the same as none named, and not as an empty string.
  auto empty = decode_chat_request("application/json", R"({"messages":[],"model":null,"stream":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->request.messages.empty());
  EXPECT_EQ(empty->request.model, std::nullopt);
}

// Content as a list of parts, as OpenAI clients send it: the text parts make the message's text and
// an inline picture its picture (kept as PNG, whatever the inline type).
TEST(ChatRequest, ContentAsPartsIsTaken) {
  // A 1x1 PNG, and the same picture as a GIF.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
  // Sent below with "image_url" as a plain string, while the PNG uses the object form with "url"
  // and an extra "detail" key. Both forms have to be read.
  const std::string gif = "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=";
  auto r = decode_chat_request("application/json", R"({"messages":[
      {"role":"system","content":[{"type":"text","text":"Be brief."}]},
      {"role":"user","content":[{"type":"text","text":"What is"},{"type":"text","text":"in this picture?"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,)" + png + R"(","detail":"low"}}]},
      {"role":"user","content":[{"type":"image_url","image_url":"data:image/gif;base64,)" + gif + R"("}]},
      {"role":"user","content":[]}]})");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->request.messages.size(), 4u);
  EXPECT_EQ(r->request.messages[0].content, "Be brief.");
  EXPECT_FALSE(r->request.messages[0].image);
  // Text parts are joined with a line break: "What is" and "in this picture?" become two lines, so
  // the words at the seam do not run together.
  EXPECT_EQ(r->request.messages[1].content, "What is\nin this picture?");
  ASSERT_TRUE(r->request.messages[1].image);
  ASSERT_TRUE(r->request.messages[2].image);
  // A message with only a picture has empty text and is still accepted.
  EXPECT_EQ(r->request.messages[2].content, "");
  // Messages 1 and 2 are those with a picture. The stored value is bare base64 without the "data:"
  // prefix, so it decodes directly. Message 2 was sent as GIF, so finding the PNG signature there
  // shows it was converted and not just relabelled.
  for (int i : {1, 2}) {
    auto bytes = vault::base64_decode(*r->request.messages[i].image);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n")) << i;
  }
  // An empty list of parts counts as empty text, whereas a user message whose content is null is
  // refused.
  EXPECT_EQ(r->request.messages[3].content, "");
}

// A PNG or JPEG picture keeps its own bytes: written again as PNG, a photo grows many times over
// (past what the shared network's hosts take). Other formats still become PNG (above).
TEST(ChatRequest, APngOrJpegPictureKeepsItsOwnBytes) {
  struct Case {
    const char* type;
    std::string base64;
  };
  const Case cases[] = {
      {"image/png", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg=="},
      {"image/jpeg",
       "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAACAAIDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAf/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAABgj/xAAUEQEAAAAAAAAAAAAAAAAAAAAA/9oADAMBAAIRAxEAPwCdABykX//Z"},
  };
  for (const auto& c : cases) {
    auto r = decode_chat_request("application/json", R"({"messages":[{"role":"user","content":[
        {"type":"image_url","image_url":{"url":"data:)" + std::string(c.type) + ";base64," + c.base64 + R"("}}]}]})");
    ASSERT_TRUE(r) << c.type << ": " << r.error().text;
    ASSERT_EQ(r->request.messages.size(), 1u);
    ASSERT_TRUE(r->request.messages[0].image) << c.type;
    // Compares the base64 text itself, not only the picture's signature: a PNG decoded and written
    // again would still be a PNG, but its bytes could differ.
    EXPECT_EQ(*r->request.messages[0].image, c.base64) << c.type;
  }
}

TEST(ChatRequest, ToolsAndTheToolConversation) {
  auto r = decode_chat_request("application/json", R"({"messages":[
      {"role":"user","content":"Weather in Paris?"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"18 degrees"}],
    "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city",
        "parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}},
      {"type":"function","function":{"description":"no name"}}, "junk"]})");
  ASSERT_TRUE(r) << r.error().text;
  // Three entries were sent and one remains: a function without a name and an entry that is not an
  // object are dropped without refusing the whole request.
  ASSERT_EQ(r->tools.size(), 1u);
  EXPECT_EQ(r->tools[0].name, "get_weather");
  EXPECT_EQ(r->tools[0].description, "Weather of a city");
  // The client's "parameters" schema arrives as input_schema with its nested content intact.
  EXPECT_EQ(r->tools[0].input_schema["required"], json::array({"city"}));
  // The tool conversation is kept in its own form: the call's id and JSON arguments as sent.
  ASSERT_EQ(r->request.messages.size(), 3u);
  const auto& turn = r->request.messages[1];
  EXPECT_EQ(turn.role, "assistant");
  // Null content is accepted here because the turn carries tool calls; it is stored as an empty
  // string.
  EXPECT_EQ(turn.content, "");
  // The client sends arguments as JSON text inside a JSON string. One level of escaping is removed
  // by parsing the body, leaving {"city":"Paris"} as text, not as a parsed object.
  EXPECT_EQ(turn.tool_calls, (std::vector<llm_client::CallRecord>{{"call_1", "get_weather", R"({"city":"Paris"})"}}));
  const auto& result = r->request.messages[2];
  EXPECT_EQ(result.role, "tool");
  // This id ties the result to the call recorded in the turn before, so both must keep "call_1"
  // exactly as sent.
  EXPECT_EQ(result.tool_call_id, "call_1");
  EXPECT_EQ(result.content, "18 degrees");
  // An assistant turn without tool calls still needs its text.
  EXPECT_FALSE(decode_chat_request("application/json", R"({"messages":[{"role":"assistant","content":null}]})"));
}

// The shapes OpenAI clients send for a tool turn, as the decoder keeps them.
TEST(ChatRequest, ToolTurnShapes) {
  const struct {
    const char* name;
    std::string assistant;  // the assistant message's JSON
    // Each record is id, name and arguments as JSON text. Arguments sent as text keep their own
    // spacing ({"a": [1, 2], …), an object is written compactly ({"x":1}), and absent arguments
    // become "{}". A call without an id gets a predictable one, call_0_1 here, which is why it can
    // be compared exactly.
    std::vector<llm_client::CallRecord> calls;
    std::string content;
  } cases[] = {
      {"arguments as text, content null",
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\": [1, 2], \"b\": {\"c\": null}}"}}]})",
       {{"c1", "f", R"({"a": [1, 2], "b": {"c": null}})"}}, ""},
      {"arguments as an object", R"({"role":"assistant","tool_calls":[{"id":"c2","function":{"name":"f","arguments":{"x":1}}}]})",
       {{"c2", "f", R"({"x":1})"}}, ""},
      {"two calls with text", R"({"role":"assistant","content":"Checking.","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g"}}]})",
       {{"a", "f", "{}"}, {"b", "g", "{}"}}, "Checking."},
      {"a call without id gets one", R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]})",
       {{"call_0_1", "f", "{}"}}, ""},
      {"a call without a name is no call", R"({"role":"assistant","content":"x","tool_calls":[{"id":"a","function":{"arguments":"{}"}}]})",
       {}, "x"},
  };
  for (const auto& c : cases) {
    auto r = decode_chat_request("application/json", R"({"messages":[)" + c.assistant + "]}");
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->request.messages[0].tool_calls, c.calls) << c.name;
    EXPECT_EQ(r->request.messages[0].content, c.content) << c.name;
  }
}

TEST(ChatAnswer, TheCompletionObject) {
  // The last member is the text the client sees; the Completion holds the model's whole text. They
  // are equal here as no tool was called, and differ in the tool case below.
  ChatOutcome plain{llm_client::Completion{"Hello!", "openai/gpt-4.1", 0, 0, 0}, std::nullopt, "Hello!"};
  json j = completion_json(plain, "velk-0a1b2c3d", 1700000000);
  // Comparing the dumped text works because nlohmann::json keeps object keys sorted and dumps
  // without spaces. A key added to the answer changes this string.
  EXPECT_EQ(j.dump(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello!","role":"assistant"}}],"created":1700000000,"id":"velk-0a1b2c3d","model":"openai/gpt-4.1","object":"chat.completion"})");

  // The completion's text holds the calls rendered as "Action: …" while content is empty. The
  // answer must draw on tool_calls and content, or that rendering would reach the client as prose.
  ChatOutcome tools{llm_client::Completion{"Action: get_weather\nAction Input: Paris", "m", 0, 0, 0},
                    std::vector<llm_client::ToolCall>{{"get_weather", json{{"city", "Paris"}}}}, ""};
  j = completion_json(tools, "velk-00000000", 1);
  const json& message = j["choices"][0]["message"];
  EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
  // With tool calls and no text beside them, content is null rather than an empty string.
  EXPECT_EQ(message["content"], nullptr);
  ASSERT_EQ(message["tool_calls"].size(), 1u);
  EXPECT_EQ(message["tool_calls"][0]["type"], "function");
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_weather");
  // Arguments go out as a string containing JSON, the form OpenAI clients parse themselves, not as
  // a nested object.
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], R"({"city":"Paris"})");
  // The call above was built from a name and arguments only, so the id has to be supplied while
  // the answer is made. Just its prefix is checked.
  EXPECT_TRUE(message["tool_calls"][0]["id"].get<std::string>().starts_with("call_"));

  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string id = completion_id();
    // 13 is the 5 characters of "velk-" plus 8 hex digits. This stops the test on a short id, for
    // which the search from position 5 below could find nothing wrong and pass.
    ASSERT_EQ(id.size(), 13u);
    EXPECT_TRUE(id.starts_with("velk-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
    ids.insert(id);
  }
  // Asks for at least 16 different ids out of 20, which a constant or barely varying id fails,
  // without demanding that random values never repeat.
  EXPECT_GT(ids.size(), 15u);
}

TEST(ChatAnswer, ErrorsAndTheirStatus) {
  llm_client::LlmError limited{"RATE_LIMITED", 429, "slow down", std::string("m1"), 30};
  // "status" in the body is the error's own and may be null, while error_status gives the HTTP
  // status. The ALL_FREE_BUSY error below shows the difference: its body says null, yet its type
  // is rate_limit_error because it is answered with 429. An unknown wait leaves "retry_after" out,
  // whereas an unknown model or status is written as null.
  EXPECT_EQ(error_json(limited).dump(),
            R"({"error":{"code":"RATE_LIMITED","message":"slow down","model":"m1","param":null,"retry_after":30,)"
            R"("status":429,"type":"rate_limit_error"}})");
  EXPECT_EQ(error_status(limited), 429);
  llm_client::LlmError plain{"ALL_FREE_BUSY", std::nullopt, "busy", std::nullopt, std::nullopt};
  EXPECT_EQ(error_json(plain).dump(),
            R"({"error":{"code":"ALL_FREE_BUSY","message":"busy","model":null,"param":null,"status":null,)"
            R"("type":"rate_limit_error"}})");
  // OpenAI's kind of error, by the status the client is answered with.
  const struct {
    // The error's own status, not the answered one. A 200 with INVALID_RESPONSE is answered with
    // 502, so its type is server_error.
    std::optional<std::uint16_t> status;
    const char* code;
    const char* type;
  } kinds[] = {{401, "AUTH_INVALID", "authentication_error"}, {403, "HTTP_ERROR", "permission_error"},
               {404, "MODEL_NOT_FOUND", "not_found_error"},   {400, "HTTP_ERROR", "invalid_request_error"},
               {422, "HTTP_ERROR", "invalid_request_error"},  {429, "HTTP_ERROR", "rate_limit_error"},
               {500, "HTTP_ERROR", "server_error"},           {std::nullopt, "NETWORK", "server_error"},
               {std::nullopt, "TIMEOUT", "server_error"},     {200, "INVALID_RESPONSE", "server_error"}};
  for (const auto& k : kinds) {
    json e = error_json(llm_client::LlmError{k.code, k.status, "m", std::nullopt, std::nullopt})["error"];
    EXPECT_EQ(e["type"], k.type) << k.code;
    // contains() has to come first: operator[] on a non-const json object inserts a null for a
    // missing key, so is_null() alone would pass even if "param" were absent.
    EXPECT_TRUE(e.contains("param") && e["param"].is_null()) << k.code;
  }

  // The status a client sees and the wait it is told: the system's own rate-limit refusals are 429
  // with Retry-After, whatever else has no status of its own is 502.
  const struct {
    llm_client::LlmError error;
    int status;
    // Expected only where the answer is 429. The 503 case has a wait of 5 seconds and still gets
    // no header, while DAILY_LIMIT has no wait and gets kDefaultRetryAfter, 60.
    std::optional<std::uint64_t> retry_after;
  } cases[] = {
      {{"RATE_LIMITED", 429, "provider says slow down", std::nullopt, 30}, 429, 30},
      {{"RATE_LIMITED", std::nullopt, "own counters", std::nullopt, 12}, 429, 12},
      {{"DAILY_LIMIT", std::nullopt, "daily", std::nullopt, std::nullopt}, 429, kDefaultRetryAfter},
      {{"FREE_DAILY_LIMIT", std::nullopt, "daily", std::nullopt, 3600}, 429, 3600},
      {{"ALL_FREE_BUSY", std::nullopt, "busy", std::nullopt, 20}, 429, 20},
      {{"UPSTREAM_UNAVAILABLE", 503, "down", std::nullopt, 5}, 503, std::nullopt},
      {{"NETWORK", std::nullopt, "no route", std::nullopt, std::nullopt}, 502, std::nullopt},
      {{"BUDGET_EXCEEDED", std::nullopt, "budget", std::nullopt, std::nullopt}, 502, std::nullopt},
      {{"PAID_MODELS_OFF", 403, "off", std::string("openai/gpt-4.1"), std::nullopt}, 403, std::nullopt},
      {{"HTTP_ERROR", 42, "odd", std::nullopt, std::nullopt}, 502, std::nullopt},
      // A failure is never answered as a success: an answer that did not read, or came empty, with
      // the provider's 200 is the gateway's fault (502); a provider that did not answer in time, 504.
      {{"INVALID_RESPONSE", 200, "unreadable", std::string("m"), std::nullopt}, 502, std::nullopt},
      {{"EMPTY_RESPONSE", 200, "empty", std::string("m"), std::nullopt}, 502, std::nullopt},
      {{"HTTP_ERROR", 302, "moved", std::nullopt, std::nullopt}, 502, std::nullopt},
      {{"TIMEOUT", std::nullopt, "no answer in 45 s", std::string("m"), std::nullopt}, 504, std::nullopt},
  };
  for (const auto& c : cases) {
    // A status of its own is passed on only from 400 up, so 42, 200 and 302 all become 502.
    // Without a usable one the code decides: the rate-limit codes give 429, TIMEOUT gives 504, and
    // others such as NETWORK or BUDGET_EXCEEDED give 502.
    EXPECT_EQ(error_status(c.error), c.status) << c.error.code << " " << c.error.message;
    EXPECT_EQ(retry_after_header(c.error), c.retry_after) << c.error.code << " " << c.error.message;
  }
}

}  // namespace
}  // namespace velk::proxy
