#include "endpoint/ocsf/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.h"

namespace {

using endpoint::ocsf::ActivityID;
using endpoint::ocsf::CategoryUID;
using endpoint::ocsf::EventFormatError;
using endpoint::ocsf::Observable;
using endpoint::ocsf::SecurityEvent;
using endpoint::ocsf::SeverityID;
using Json = nlohmann::ordered_json;

SecurityEvent full_event() {
  SecurityEvent e(CategoryUID::NETWORK_ACTIVITY, SeverityID::HIGH, "Blocked connection");
  e.activity_id = ActivityID::OTHER;
  e.message = "to 203.0.113.9 \xe2\x80\x94 listed";
  e.observables = {{"remote_ip", 2, "203.0.113.9", 90, "feodo"}, {"port", 11, "4444", 0, ""}};
  e.device_id = "dev-1";
  e.device_hostname = "host";
  e.device_ip = "192.0.2.1";
  e.device_tier = "pro";
  e.tenant_id = "t-9";
  e.time = 1700000000.123456;
  e.start_time = 1699999999.5;
  e.end_time = 1700000001.25;
  e.source = "network_monitor";
  e.raw_data = Json{{"pid", 42}, {"nested", {{"list", {1, "two", nullptr}}}}};
  e.risk_score = 70;
  e.risk_level = "high";
  e.mitre_tactics = {"TA0011"};
  e.mitre_techniques = {"T1071", "T1571"};
  e.recommended_actions = {"isolate"};
  return e;
}

TEST(SecurityEvent, DefaultEventWritesAll21KeysInOrder) {
  const double before = endpoint::ocsf::wall_clock_now();
  SecurityEvent e(CategoryUID::FINDINGS, SeverityID::LOW, "t");
  const double after = endpoint::ocsf::wall_clock_now();
  EXPECT_GE(e.time, before);
  EXPECT_LE(e.time, after);

  Json d = e.to_dict();
  d["time"] = 1.5;  // the one field that is not fixed
  EXPECT_EQ(common::json_text(d),
            R"({"category_uid": 2, "severity_id": 2, "type_name": "t", "activity_id": 0, )"
            R"("message": "", "observables": [], "device_id": "", "device_hostname": "", )"
            R"("device_ip": "", "device_tier": "", "tenant_id": "", "time": 1.5, )"
            R"("start_time": 0.0, "end_time": 0.0, "source": "", "raw_data": {}, )"
            R"("risk_score": 0, "risk_level": "", "mitre_tactics": [], "mitre_techniques": [], )"
            R"("recommended_actions": []})");
}

TEST(SecurityEvent, ObservablesAreWrittenWithTheirFiveKeysInOrder) {
  Json d = full_event().to_dict();
  EXPECT_EQ(common::json_text(d["observables"][0]),
            R"({"name": "remote_ip", "type_id": 2, "value": "203.0.113.9", )"
            R"("reputation_score": 90, "reputation_source": "feodo"})");
  EXPECT_EQ(common::json_text(d["time"]), "1700000000.123456");
}

TEST(SecurityEvent, RoundTripThroughDictAndJsonTextKeepsEveryField) {
  const SecurityEvent original = full_event();
  EXPECT_EQ(SecurityEvent::from_dict(original.to_dict()), original);
  // Through the text the agent writes, too: times keep their fractions.
  EXPECT_EQ(SecurityEvent::from_dict(Json::parse(common::json_text(original.to_dict()))), original);
}

TEST(SecurityEvent, EventsOwnTheirDataAndDictsAreFreshCopies) {
  SecurityEvent a(CategoryUID::SYSTEM_ACTIVITY, SeverityID::LOW, "a");
  SecurityEvent b(CategoryUID::SYSTEM_ACTIVITY, SeverityID::LOW, "b");
  a.mitre_tactics.push_back("TA0002");
  a.raw_data["k"] = 1;
  EXPECT_TRUE(b.mitre_tactics.empty());
  EXPECT_TRUE(b.raw_data.empty());
  EXPECT_GE(b.time, a.time);

  const SecurityEvent before = full_event();
  SecurityEvent event = before;
  Json d = event.to_dict();
  d.erase("raw_data");
  d["device_id"] = "changed";
  d["observables"][0]["value"] = "changed";
  EXPECT_EQ(event, before);
}

TEST(SecurityEvent, FromDictFillsDefaultsForMissingKeysAndIgnoresOthers) {
  const double before = endpoint::ocsf::wall_clock_now();
  SecurityEvent e = SecurityEvent::from_dict(Json{{"unknown_key", {1, 2}}, {"message", "m"}});
  EXPECT_EQ(e.category_uid, CategoryUID::SYSTEM_ACTIVITY);
  EXPECT_EQ(e.severity_id, SeverityID::UNKNOWN);
  EXPECT_EQ(e.activity_id, ActivityID::UNKNOWN);
  EXPECT_EQ(e.type_name, "");
  EXPECT_EQ(e.message, "m");
  EXPECT_GE(e.time, before);
  EXPECT_EQ(e.start_time, 0.0);
  EXPECT_TRUE(e.raw_data.is_object() && e.raw_data.empty());

  SecurityEvent o = SecurityEvent::from_dict(
      Json{{"activity_id", 99},
           {"time", 5},
           {"observables", {{{"name", "n"}, {"type_id", 1}, {"value", "v"}}}}});
  EXPECT_EQ(o.activity_id, ActivityID::OTHER);
  EXPECT_EQ(o.time, 5.0);
  ASSERT_EQ(o.observables.size(), 1u);
  EXPECT_EQ(o.observables[0], (Observable{"n", 1, "v", 0, ""}));
}

TEST(SecurityEvent, FromDictRejectsWhatIsNotAnEvent) {
  const Json good_observable = {{"name", "n"}, {"type_id", 1}, {"value", "v"}};
  struct Case {
    const char* name;
    Json data;
    const char* key_in_message;
  };
  const std::vector<Case> cases = {
      {"severity above 5", {{"severity_id", 6}}, "severity_id"},
      {"negative severity", {{"severity_id", -1}}, "severity_id"},
      {"category 0", {{"category_uid", 0}}, "category_uid"},
      {"category 7", {{"category_uid", 7}}, "category_uid"},
      {"activity 5", {{"activity_id", 5}}, "activity_id"},
      {"activity 98", {{"activity_id", 98}}, "activity_id"},
      {"null severity", {{"severity_id", nullptr}}, "severity_id"},
      {"severity as text", {{"severity_id", "4"}}, "severity_id"},
      {"severity as float", {{"severity_id", 4.0}}, "severity_id"},
      {"observable without type_id",
       {{"observables", {{{"name", "n"}, {"value", "v"}}}}},
       "type_id"},
      {"observable without name", {{"observables", {{{"type_id", 1}, {"value", "v"}}}}}, "name"},
      {"observable with an extra key",
       {{"observables",
         {good_observable, {{"name", "n"}, {"type_id", 1}, {"value", "v"}, {"extra", 1}}}}},
       "extra"},
      {"observable that is not an object", {{"observables", {"n"}}}, "observables"},
      {"message as number", {{"message", 3}}, "message"},
      {"time as text", {{"time", "now"}}, "time"},
      {"observables as object", {{"observables", Json::object()}}, "observables"},
      {"raw_data as array", {{"raw_data", Json::array()}}, "raw_data"},
      {"tactics holding a number", {{"mitre_tactics", {"TA1", 2}}}, "mitre_tactics"},
      {"risk score as float", {{"risk_score", 1.5}}, "risk_score"},
      {"observable type_id beyond int64",
       {{"observables", {{{"name", "n"}, {"type_id", 18446744073709551615ull}, {"value", "v"}}}}},
       "type_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SecurityEvent::from_dict(c.data);
      ADD_FAILURE() << "accepted " << c.data.dump();
    } catch (const EventFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key_in_message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(SecurityEvent::from_dict(Json::array()), EventFormatError);
  EXPECT_THROW(SecurityEvent::from_dict(Json()), EventFormatError);
}

TEST(SecurityEvent, EnumerationConversionsAcceptExactlyTheMembers) {
  for (int v = -2; v <= 100; ++v) {
    SCOPED_TRACE(v);
    const bool severity = v >= 0 && v <= 5;
    const bool category = v >= 1 && v <= 6;
    const bool activity = (v >= 0 && v <= 4) || v == 99;
    if (severity) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_severity_id(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_severity_id(v), EventFormatError);
    }
    if (category) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_category_uid(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_category_uid(v), EventFormatError);
    }
    if (activity) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_activity_id(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_activity_id(v), EventFormatError);
    }
  }
}

}  // namespace
