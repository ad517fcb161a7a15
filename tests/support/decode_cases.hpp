// Table checks of reply-record decoding: each case is a JSON text and either
// the record it decodes to or the exact failure text.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/text.hpp"
#include "record/record.hpp"
#include "support/parsed_oracle.hpp"

namespace quarn::test {

template <class R>
struct DecodeCase {
  std::string json;
  std::optional<R> record;  // nullopt: the decode fails with `error`
  std::string error;
};

// Decodes each case's text as a command reads a reply: the client's json::Document,
// then record::decode. The parsed value's decoding (the oracle) must agree.
template <class R>
void expect_decode_cases(const std::vector<DecodeCase<R>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Document reply = json::Document::from_body(c.json);
    const nlohmann::json value = nlohmann::json::parse(c.json);
    if (c.record) {
      EXPECT_EQ(record::decode<R>(reply), *c.record);
      EXPECT_EQ(parsed::from_json<R>(value), *c.record);
      continue;
    }
    try {
      R decoded = parsed::from_json<R>(value);
      ADD_FAILURE() << "the parsed value decoded although expected: " << c.error;
    } catch (const record::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    try {
      R r = record::decode<R>(reply);
      ADD_FAILURE() << "decoded although expected: " << c.error;
    } catch (const record::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace quarn::test
