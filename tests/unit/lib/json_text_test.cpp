#include "lib/json_text.hpp"

#include <gtest/gtest.h>

using lib::json::ObjectWriter;

TEST(JsonQuote, escapes_html_characters_controls_and_bytes_that_are_not_utf8) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a & b>", "\"\\u003ca \\u0026 b\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"l\nr\rt\t\x01", "\"l\\nr\\rt\\t\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF\x80.php", "\"bad\\udcff\\udc80.php\""},
      {"trunc\xC3", "\"trunc\\udcc3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(lib::json::quote(c.in), c.out);
  }
}

TEST(JsonRoundTrip, every_byte_value_survives) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    all += static_cast<char>(b);
  }
  auto object = lib::json::parse_object(
      ObjectWriter(ObjectWriter::Style::indented).add("path", all).finish());
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(std::get<std::string>(*lib::json::find(*object, "path")), all);
}

TEST(JsonWriter, indented_and_compact_layouts) {
  ObjectWriter indented(ObjectWriter::Style::indented);
  indented.add("id", "x").add("n", std::int64_t{3}).add("q", false);
  EXPECT_EQ(indented.finish(), "{\n    \"id\": \"x\",\n    \"n\": 3,\n    \"q\": false\n}");
  ObjectWriter compact(ObjectWriter::Style::compact);
  compact.add("id", "x").add("n", std::int64_t{3});
  EXPECT_EQ(compact.finish(), "{\"id\":\"x\",\"n\":3}");
}

TEST(JsonParse, keys_match_without_case_and_nested_values_are_skipped) {
  auto object = lib::json::parse_object(
      R"({"ID": "a", "extra": {"x": [1, {"y": "}"}]}, "n": -5, "ok": true, "z": null})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(std::get<std::string>(*lib::json::find(*object, "id")), "a");
  EXPECT_EQ(std::get<std::int64_t>(*lib::json::find(*object, "n")), -5);
  EXPECT_EQ(std::get<bool>(*lib::json::find(*object, "ok")), true);
  EXPECT_EQ(lib::json::find(*object, "missing"), nullptr);
}

TEST(JsonParse, rejects_what_is_not_an_object) {
  for (const char* text : {"", "[1]", "{\"a\":}", "{\"a\":1", "{\"a\":1} x", "{\"a\":\"\n\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lib::json::parse_object(text));
  }
}

TEST(JsonWriter, arrays_null_and_nested_json) {
  lib::json::ObjectWriter inner(lib::json::ObjectWriter::Style::compact);
  inner.add("a", std::int64_t{1});
  lib::json::ObjectWriter writer(lib::json::ObjectWriter::Style::compact);
  writer.add("paths", std::vector<std::string>{"/x", "q\"\xFF"})
      .add_null("none")
      .add_json("objects", lib::json::array({inner.finish(), "{}"}))
      .add("empty", std::vector<std::string>{});
  EXPECT_EQ(writer.finish(),
            R"({"paths":["/x","q\"\udcff"],"none":null,"objects":[{"a":1},{}],"empty":[]})");
}
