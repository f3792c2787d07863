// The account record's strict reader: which members the service must send and of what type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/auth/auth_records.h"
#include "core/model/failures.h"

namespace vesk {
namespace {

using nlohmann::json;

// Starts from a record that reads correctly and spoils one member at a time, so each failure has a
// single cause. A null email is allowed and reads as an empty text.
TEST(AccountRecord, RequiresEveryMemberOfItsForm) {
  const json full = json::parse(
      R"({"id":5,"email":"u@vesk.test","email_verified":true,"locale":"en","has_telegram":false})");
  EXPECT_EQ(Account::fromJson(full), (Account{5, "u@vesk.test", true, false}));
  json nullEmail = full;
  nullEmail["email"] = nullptr;
  EXPECT_EQ(Account::fromJson(nullEmail).email, "");

  struct Case {
    const char* name;
    const char* member;
    // Because null stands for leaving the member out, this table cannot express a member that is
    // present with the value null.
    json value;  // null: the member is left out
  };
  const Case cases[] = {
      {"no id", "id", nullptr},
      {"id as text", "id", "5"},
      {"no email_verified", "email_verified", nullptr},
      {"no locale", "locale", nullptr},
      {"locale not a text", "locale", 1},
      {"no has_telegram", "has_telegram", nullptr},
      {"has_telegram as text", "has_telegram", "false"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's damage does not reach the next.
    json record = full;
    if (c.value.is_null()) {
      record.erase(c.member);
    } else {
      record[c.member] = c.value;
    }
    EXPECT_THROW(Account::fromJson(record), JsonTypeFailure) << c.name;
  }
}

}  // namespace
}  // namespace vesk
