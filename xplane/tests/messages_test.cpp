/*
 * Tests the JSON readers and the writer declared in messages.hpp: read_api_result for lookup
 * replies, read_websocket_message for socket traffic, and write_subscribe_request. Table tests
 * pass each input through a small helper (api or ws) that turns the result into a short string, so
 * one EXPECT_EQ covers both a good read and its error text. The cases pin down which shape wins
 * when both fit, which id and field values are rejected, that syntax and nesting errors come from
 * the reader before any shape error, and the exact text of a subscribe request.
 */
#include "cirrolux/xplane/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cirrolux::xplane {
namespace {

// The text returned when the input is valid JSON but fits neither shape; tests compare against it
// whole.
constexpr const char* kApiUntagged = "data did not match any variant of untagged enum ApiResult";
constexpr const char* kWsUntagged = "data did not match any variant of untagged enum WebSocketMessage";

// nested(3) gives "[[[]]]", that is, depth arrays nested inside each other, which is used to probe
// the nesting limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What a lookup reply reads as, in a short form: "ok:<ids>", "error:<code>/<message>" or the error text.
std::string api(const std::string& body) {
  auto r = read_api_result(body);
  if (!r) return r.error().text;
  if (auto* e = std::get_if<ApiError>(&*r)) return "error:" + e->error_code + "/" + e->error_message;
  std::string out = "ok:";
  // Each id is followed by a comma, so ids 1 and 2 give "ok:1,2," and an empty list gives just
  // "ok:".
  for (const auto& d : std::get<ApiOk>(*r).data) out += std::to_string(d.id) + ",";
  return out;
}

TEST(ApiResultReading, Table) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // An id must be a plain non-negative integer no larger than 18446744073709551615 (2^64-1): a
  // fraction, an exponent, a string, a sign or 2^64 rejects the reply. A repeated key or a null
  // error_message also rejects it, while extra keys are ignored.
  const Case cases[] = {
      {R"({"data":[]})", "ok:"},
      {R"({"data":[{"id":12,"name":"a","value_type":"float"}]})", "ok:12,"},
      {R"( {"data":[{"value_type":"int_array","name":"a","id":1,"value":[1,2]},{"id":2,"name":"b","value_type":"data"}]} )",
       "ok:1,2,"},
      {R"({"data":[{"id":18446744073709551615,"name":"a","value_type":"double"}]})", "ok:18446744073709551615,"},
      // Both shapes fit: the first trial wins.
      {R"({"data":[],"error_code":"E","error_message":"m"})", "ok:"},
      {R"({"error_code":"not_found","error_message":"no such dataref","extra":{"x":[1]}})",
       "error:not_found/no such dataref"},
      {R"({"error_code":"E"})", kApiUntagged},
      {R"({"error_code":"E","error_message":null})", kApiUntagged},
      {R"({"error_code":"E","error_message":"m","error_message":"n"})", kApiUntagged},
      // One bad element spoils the whole list.
      {R"({"data":[{"id":1,"name":"a","value_type":"float"},{"id":2,"name":"b","value_type":"string"}]})",
       kApiUntagged},
      {R"({"data":[{"id":-1,"name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":5.0,"name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":5e0,"name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":18446744073709551616,"name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":"5","name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":5,"value_type":"float"}]})", kApiUntagged},
      {R"({"data":[{"id":5,"id":6,"name":"a","value_type":"float"}]})", kApiUntagged},
      {R"({"data":[],"data":[]})", kApiUntagged},
      {R"({"data":{}})", kApiUntagged},
      {R"([{"data":[]}])", kApiUntagged},
      {R"("data")", kApiUntagged},
      {R"({"x":)" + nested(127) + R"(,"data":[]})", "ok:"},
  };
  // Streaming c.body into the expectation prints the failing input next to the mismatch.
  for (const auto& c : cases) EXPECT_EQ(api(c.body), c.expected) << c.body;
}

TEST(ApiResultReading, ReaderErrorsComeBeforeShapeErrors) {
  // The inputs are non-JSON, empty text, trailing text, unclosed text, a leading byte-order mark,
  // an unclosed duplicate key and an invalid UTF-8 byte. None of them may yield the "untagged"
  // shape error.
  for (std::string body : {"<html><body>404</body></html>", "", "{} x", "{\"data\":[]", "\xEF\xBB\xBF{\"data\":[]}",
                           "{\"data\":[],\"data\":[]", "{\"data\":\"\xFF\"}"}) {
    auto r = read_api_result(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text.find("untagged"), std::string::npos) << body;
  }
  // The reader reports the position of the first bad character, here the very first one.
  EXPECT_NE(read_api_result("<html>").error().text.find("line 1, column 1"), std::string::npos);
}

TEST(ApiResultReading, NestingLimit) {
  // 128 levels of containers are read (one is the object itself), 129 are not.
  EXPECT_EQ(api(R"({"x":)" + nested(127) + "}"), kApiUntagged);
  // With the outer object, nested(127) makes 128 levels, which parse and then fail only on shape.
  // nested(128) makes 129 levels and is stopped by the reader.
  EXPECT_EQ(api(R"({"x":)" + nested(128) + "}"), "recursion limit exceeded");
  // A bare array nested 100000 deep ends with the same limit message, not with a shape error.
  EXPECT_EQ(api(nested(100000)), "recursion limit exceeded");
}

// Formats an update as "update:" followed by each key and a comma. A response becomes
// req_id/type/success/error_code/error_message, with "-" for an optional field that is absent or
// null.
std::string ws(const std::string& text) {
  auto r = read_websocket_message(text);
  if (!r) return r.error().text;
  if (auto* u = std::get_if<WebSocketUpdate>(&*r)) {
    std::string out = "update:";
    for (const auto& m : u->data) out += m.key + ",";
    return out;
  }
  const auto& resp = std::get<WebSocketResponse>(*r);
  return "response:" + std::to_string(resp.req_id) + "/" + resp.type + "/" + (resp.success ? "true" : "false") + "/" +
         resp.error_code.value_or("-") + "/" + resp.error_message.value_or("-");
}

TEST(WebSocketMessageReading, Table) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // An explicit null in an optional field reads as absent. An update needs type to be exactly
  // "dataref_update_values" and data to be an object. A key repeated inside data is kept twice in
  // order, but a repeated top-level key rejects the message.
  const Case cases[] = {
      {R"({"req_id":0,"type":"result","success":true})", "response:0/result/true/-/-"},
      {R"({"req_id":0,"type":"result","success":false,"error_code":null,"error_message":null})",
       "response:0/result/false/-/-"},
      {R"({"req_id":3,"type":"x","success":false,"error_code":"c","error_message":"m","more":[1,{}]})",
       "response:3/x/false/c/m"},
      // A response with data is a response, whatever its type says.
      {R"({"req_id":0,"type":"dataref_update_values","success":true,"data":{"7":1}})",
       "response:0/dataref_update_values/true/-/-"},
      {R"({"data":{"7":1.5},"type":"dataref_update_values"})", "update:7,"},
      {R"({"type":"dataref_update_values","data":{},"req_id":0})", "update:"},
      {R"({"type":"dataref_update_values","data":{"7":1,"7":2}})", "update:7,7,"},
      {R"({"type":"dataref_update_values"})", kWsUntagged},
      {R"({"type":"dataref_update_value","data":{}})", kWsUntagged},
      {R"({"type":"dataref_update_values","type":"dataref_update_values","data":{}})", kWsUntagged},
      {R"({"type":"dataref_update_values","data":{},"data":{}})", kWsUntagged},
      {R"({"type":"dataref_update_values","data":[]})", kWsUntagged},
      {R"({"type":0,"data":{}})", kWsUntagged},
      {R"({"req_id":0,"req_id":0,"type":"result","success":true})", kWsUntagged},
      {R"({"req_id":1.0,"type":"result","success":true})", kWsUntagged},
      {R"({"req_id":-1,"type":"result","success":true})", kWsUntagged},
      {R"({"req_id":0,"type":"result","success":"true"})", kWsUntagged},
      {R"({"req_id":0,"type":null,"success":true})", kWsUntagged},
      {R"({"req_id":0,"type":"result","success":true,"error_code":5})", kWsUntagged},
      {R"({"req_id":0,"type":"result","success":true,"error_message":"a","error_message":"b"})", kWsUntagged},
      {"[]", kWsUntagged},
      {"null", kWsUntagged},
  };
  for (const auto& c : cases) EXPECT_EQ(ws(c.text), c.expected) << c.text;
}

TEST(WebSocketMessageReading, ReaderErrors) {
  for (std::string text : {"hello", R"({"req_id":0,"type":"result","success":true}{})", "{\"a\":1,}", "  "}) {
    auto r = read_websocket_message(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text.find("line 1"), std::string::npos) << r.error().text;
  }
  // The nesting limit also applies to values inside an update's data object.
  EXPECT_EQ(ws(R"({"type":"dataref_update_values","data":{"1":)" + nested(200) + "}}"), "recursion limit exceeded");
}

TEST(WebSocketMessageReading, NumbersKeepTheirKind) {
  auto r = read_websocket_message(
      R"({"type":"dataref_update_values","data":{"1":5,"2":-5,"3":5.0,"4":18446744073709551616,"5":[8],"6":"x"}})");
  ASSERT_TRUE(r);
  // data keeps the order of the keys in the text, so data[i] matches key "i+1".
  const auto& data = std::get<WebSocketUpdate>(*r).data;
  ASSERT_EQ(data.size(), 6u);
  using K = JsonValue::Kind;
  EXPECT_EQ(data[0].value.kind, K::Unsigned);
  EXPECT_EQ(data[1].value.kind, K::Signed);
  EXPECT_EQ(data[1].value.signed_number, -5);
  EXPECT_EQ(data[2].value.kind, K::Float);
  EXPECT_EQ(data[3].value.kind, K::Float);
  EXPECT_EQ(data[3].value.float_number, 18446744073709551616.0);
  EXPECT_EQ(data[4].value.kind, K::Array);
  EXPECT_EQ(data[5].value.kind, K::String);
}

TEST(SubscribeRequestWriting, ExactText) {
  // The output is compact with no spaces, and the ids are written in the order they are given.
  EXPECT_EQ(write_subscribe_request(0, {12, 345}),
            R"({"req_id":0,"type":"dataref_subscribe_values","params":{"datarefs":[{"id":12},{"id":345}]}})");
  // An empty id list still writes "datarefs":[].
  EXPECT_EQ(write_subscribe_request(0, {}),
            R"({"req_id":0,"type":"dataref_subscribe_values","params":{"datarefs":[]}})");
  // The largest 64-bit id is written in full as an integer.
  EXPECT_EQ(write_subscribe_request(0, {18446744073709551615u}),
            R"({"req_id":0,"type":"dataref_subscribe_values","params":{"datarefs":[{"id":18446744073709551615}]}})");
}

}  // namespace
}  // namespace cirrolux::xplane
