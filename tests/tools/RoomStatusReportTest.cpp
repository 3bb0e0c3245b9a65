// The workstation's report as JSON, and the service's reading of it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Report.h"
#include "ReportCheck.h"

namespace {

TReport Full() {
    TReport r;
    r.Workstation = "考场-07 \"<script>\"";
    r.Address = "192.168.10.57";
    r.Account = "exam\\01";
    r.UpdaterVersion = "1.0.0";
    r.Run = "9f3a-01";
    r.PackageName = "ExamClient";
    r.PackageMd5 = "0123456789abcdef0123456789abcdef";
    r.PackageVersion = 1767312000;
    r.Phase = "install";
    r.Result = "failed";
    r.Message = "解压安装包失败!\n\t没有权限：/opt/autoupdate/ExamClient/";
    r.Timings = {{"download", 5200}, {"install", 310}};
    r.FromCache = 0;
    r.FromHttp = 1024;
    r.FromPeers = 83886080;
    return r;
}

TEST(RoomStatusReport, EveryFieldSurvivesTheServicesReading) {
    const TReport sent = Full();
    const std::string json = ReportJson(sent);
    EXPECT_EQ(json.find('\n'), std::string::npos) << "one line";
    EXPECT_NE(json.find("考场-07"), std::string::npos) << "UTF-8 as it is, not escaped";
    EXPECT_NE(json.find(R"(\"<script>\")"), std::string::npos) << json;

    std::string err;
    auto got = ReadReport(json, err);
    ASSERT_TRUE(got) << err;
    EXPECT_EQ(got->Workstation, sent.Workstation);
    EXPECT_EQ(got->Address, sent.Address);
    EXPECT_EQ(got->Account, sent.Account);
    EXPECT_EQ(got->UpdaterVersion, sent.UpdaterVersion);
    EXPECT_EQ(got->Run, sent.Run);
    EXPECT_EQ(got->PackageName, sent.PackageName);
    EXPECT_EQ(got->PackageMd5, sent.PackageMd5);
    EXPECT_EQ(got->PackageVersion, sent.PackageVersion);
    EXPECT_EQ(got->Phase, sent.Phase);
    EXPECT_EQ(got->Result, sent.Result);
    EXPECT_EQ(got->Message, sent.Message);
    EXPECT_EQ(got->Timings, sent.Timings);
    EXPECT_EQ(got->FromHttp, sent.FromHttp);
    EXPECT_EQ(got->FromPeers, sent.FromPeers);
}

TEST(RoomStatusReport, TextThatIsNotUtf8BecomesReplacementCharacters) {
    TReport r = Full();
    r.Workstation = "PC\xbf\xbc-1";  // a GBK host name
    r.Message = "\x01\x7f";
    const std::string json = ReportJson(r);
    auto doc = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json;
    EXPECT_EQ(doc["workstation"], "PC\xef\xbf\xbd\xef\xbf\xbd-1");
    EXPECT_NE(json.find("\\u0001"), std::string::npos) << "control characters escaped: " << json;
    EXPECT_EQ(doc["message"], "\x01\x7f");
}

}  // namespace
