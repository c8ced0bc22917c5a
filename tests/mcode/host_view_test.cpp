// Temperatures as host programs read them, over the simulated serial link: a line
// with a field "T:" or "T<n>:" is a temperature line; each field "<B|T><n>:reading"
// with an optional " /target" is read; the nozzle is the "T" field, the bed the "B"
// field. M105 replies, the heat-and-wait lines and the M155 auto-reports must all
// give such a host both temperatures, and an auto-report never comes inside the
// reply of another command.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "main.h"

namespace {

struct Reading {
    double value = 0;
    bool has_target = false;
    double target = 0;
};

struct HostLine {
    std::string text;
    std::map<std::string, Reading> fields;  // empty: not a temperature line
    bool has(const char *key) const { return fields.count(key) != 0; }
};

// One received line as a host reads it. The fields must start the line or follow
// white space ("EXTRUDER_COUNT:3" in the identification is no "T:" field).
HostLine host_read(const std::string &text) {
    static const std::regex field(
        R"((?:^|\s)([BT]\d*):\s*([-+]?\d*\.?\d+)(?:\s*/\s*([-+]?\d*\.?\d+))?)");
    HostLine line{text, {}};
    std::map<std::string, Reading> fields;
    for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it) {
        Reading r;
        r.value = atof((*it)[2].str().c_str());
        r.has_target = (*it)[3].matched;
        if (r.has_target) r.target = atof((*it)[3].str().c_str());
        fields[(*it)[1]] = r;
    }
    bool temperature_line = false;
    for (const auto &f : fields) temperature_line |= f.first[0] == 'T';
    if (temperature_line) line.fields = fields;
    return line;
}

std::vector<HostLine> host_lines(const std::string &output) {
    std::vector<HostLine> lines;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines.push_back(host_read(text));
    }
    return lines;
}

bool is_auto_report(const HostLine &line) { return line.text.rfind("B:", 0) == 0 && line.has("T"); }

class HostView : public ::testing::Test {
protected:
    void SetUp() override {
        harness::boot();
        harness::run_for(2 * sim::SECOND);  // readings published
        harness::take_output();
    }
};

// The report of M105 and the auto-report carry both temperatures with targets.
TEST_F(HostView, ReportsGiveTheNozzleAndTheBed) {
    harness::command("M104 S200");
    harness::command("M140 S60");
    harness::run_for(3 * sim::SECOND);
    harness::take_output();
    const std::vector<HostLine> reply = host_lines(harness::command("M105"));
    ASSERT_EQ(reply.size(), 1u);
    ASSERT_TRUE(reply[0].has("T") && reply[0].has("B")) << reply[0].text;
    EXPECT_EQ(reply[0].text.rfind("ok ", 0), 0u);
    EXPECT_GT(reply[0].fields.at("T").value, 25.0);  // heating
    EXPECT_EQ(reply[0].fields.at("T").target, 200.0);
    EXPECT_EQ(reply[0].fields.at("B").target, 60.0);
    EXPECT_EQ(reply[0].fields.at("T").value, reply[0].fields.at("T0").value);

    harness::command("M155 S1");
    harness::run_for(5500 * sim::MS);
    std::vector<HostLine> reports;
    for (const HostLine &l : host_lines(harness::take_output()))
        if (is_auto_report(l)) reports.push_back(l);
    EXPECT_EQ(reports.size(), 5u);  // one a second
    for (const HostLine &l : reports) {
        ASSERT_TRUE(l.has("B")) << l.text;
        EXPECT_EQ(l.fields.at("T").target, 200.0) << l.text;
        EXPECT_EQ(l.fields.at("B").target, 60.0) << l.text;
    }
    ASSERT_GE(reports.size(), 2u);
    EXPECT_GT(reports.back().fields.at("T").value, reports.front().fields.at("T").value);

    harness::command("M155 S0");  // stops them
    harness::run_for(3 * sim::SECOND);
    for (const HostLine &l : host_lines(harness::take_output()))
        EXPECT_FALSE(is_auto_report(l)) << l.text;
}

// The heat-and-wait lines show the nozzle (with its target) and the bed to such
// a host, in the bed's wait and in the nozzle's; auto-reports wait for the end.
TEST_F(HostView, HeatAndWaitLinesGiveTheNozzleAndTheBed) {
    harness::command("M155 S1");
    harness::take_output();
    struct Wait {
        const char *line;
        double nozzle_target;
        std::vector<HostLine> lines;
    } waits[] = {{"M190 S60", 0.0, {}}, {"M109 S200", 200.0, {}}};
    for (Wait &w : waits) {
        SCOPED_TRACE(w.line);
        w.lines = host_lines(harness::command(w.line, "ok\r\n", 300 * sim::SECOND));
        ASSERT_GT(w.lines.size(), 10u);
        ASSERT_EQ(w.lines.back().text, "ok");
        w.lines.pop_back();
        // Reports due before the line arrived are not part of its reply.
        while (!w.lines.empty() && is_auto_report(w.lines.front())) w.lines.erase(w.lines.begin());
        ASSERT_FALSE(w.lines.empty());
        for (const HostLine &l : w.lines) {
            ASSERT_TRUE(l.has("T") && l.has("B")) << l.text;  // every line a temperature line
            EXPECT_FALSE(is_auto_report(l)) << l.text;        // none inside the wait
            EXPECT_EQ(l.fields.at("T").target, w.nozzle_target);
            EXPECT_EQ(l.fields.at("T").value, l.fields.at("T0").value);
        }
    }
    EXPECT_LT(waits[0].lines.front().fields.at("B").value, 50.0);
    EXPECT_GE(waits[0].lines.back().fields.at("B").value, 55.0);
    EXPECT_LT(waits[1].lines.front().fields.at("T").value, 50.0);
    EXPECT_GE(waits[1].lines.back().fields.at("T").value, 195.0);
    EXPECT_GE(waits[1].lines.back().fields.at("B").value, 55.0);

    harness::run_for(2500 * sim::MS);  // the one due during the wait, then one a second
    int reports = 0;
    for (const HostLine &l : host_lines(harness::take_output())) reports += is_auto_report(l);
    EXPECT_EQ(reports, 3);
}

// While replies of other commands go out back to back, every auto-report sits
// between two replies: never between the first line of a reply and its "ok".
TEST_F(HostView, AutoReportsComeBetweenReplies) {
    harness::command("M155 S1");
    harness::take_output();
    std::string lines;
    for (int i = 0; i < 120; i++) lines += "M119\n";
    harness::send(lines);  // six lines and an "ok" each: about 12 ms of output per line
    harness::run_for(4 * sim::SECOND);
    int reports = 0;
    bool inside = false;
    int replies = 0;
    for (const HostLine &l : host_lines(harness::take_output())) {
        if (is_auto_report(l)) {
            EXPECT_FALSE(inside) << "an auto-report inside reply " << replies;
            reports++;
        } else if (l.text == "ok") {
            inside = false;
            replies++;
        } else {
            inside = true;
        }
    }
    EXPECT_EQ(replies, 120);
    EXPECT_GE(reports, 1);  // the replies took more than a second
}

}  // namespace
