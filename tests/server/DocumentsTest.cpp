// Documents in the OpenAI and Anthropic shapes: OpenAI "file" parts (a data: URL of a PDF, a
// text file or a picture) and Anthropic "document" blocks (a base64 PDF or a text source), for
// Claude Code to read; what else comes is refused naming the member.
#include "claude/PromptStdin.h"
#include "http/HTTPError.h"
#include "server/AnthropicMessages.h"
#include "server/OpenAIChat.h"
#include "support/Pictures.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

using nlohmann::json;

constexpr const char* kPdf = "JVBERi0xLjQKJcfsj6IKNSAw";  // "%PDF-1.4\n…"
constexpr const char* kHelloText = "SGVsbG8sIGZpbGUu";    // "Hello, file."

json fileParts(const std::string& parts) {
  return json::parse(R"({"messages":[{"role":"user","content":[{"type":"text","text":"Read"},)" +
                     parts + "]}]}");
}

std::string filePart(const std::string& url, const std::string& name = "") {
  return R"({"type":"file","file":{"file_data":")" + url + R"(")" +
         (name.empty() ? "" : R"(,"filename":")" + name + R"(")") + "}}";
}

TEST(OpenAIFiles, PdfsTextFilesAndPicturesBecomeDocumentsAndImages) {
  json body = fileParts(
      filePart(std::string("data:application/pdf;base64,") + kPdf, "a.pdf") + "," +
      filePart(std::string("data:text/plain;base64,") + kHelloText) + "," +
      filePart("data:text/markdown;charset=utf-8;base64,IyBOb3RlcwrDhA==", "notes.md") + "," +
      // A picture sent as a file, whatever type its URL names.
      filePart(std::string("data:application/octet-stream;base64,") + test::kPng));
  auto call = openAIChatCallOf(body);
  EXPECT_EQ(call.prompt.text, "Read");
  ASSERT_EQ(call.prompt.documents.size(), 3u);
  EXPECT_EQ(call.prompt.documents[0].kind, PromptDocument::Kind::pdf);
  EXPECT_EQ(call.prompt.documents[0].data, kPdf);
  EXPECT_EQ(call.prompt.documents[0].title, "a.pdf");
  EXPECT_EQ(call.prompt.documents[1].kind, PromptDocument::Kind::text);
  EXPECT_EQ(call.prompt.documents[1].data, "Hello, file.");
  EXPECT_EQ(call.prompt.documents[1].title, "");
  EXPECT_EQ(call.prompt.documents[2].data, "# Notes\n\xc3\x84");
  EXPECT_EQ(call.prompt.documents[2].title, "notes.md");
  ASSERT_EQ(call.prompt.images.size(), 1u);
  EXPECT_EQ(call.prompt.images[0].mediaType, "image/png");
  EXPECT_FALSE(call.prompt.plain());
}

TEST(AnthropicDocuments, PdfAndTextSourcesBecomeDocumentsAlsoInEarlierTurns) {
  json body = json::parse(std::string(R"({"messages":[
      {"role":"user","content":[{"type":"document","title":"a.pdf","source":
        {"type":"base64","media_type":"application/pdf","data":")") +
                          kPdf + R"("}},{"type":"text","text":"Summarise"}]},
      {"role":"assistant","content":"Done."},
      {"role":"user","content":[{"type":"document","citations":{"enabled":true},"source":
        {"type":"text","media_type":"text/plain","data":"Plain notes"}}]}]})");
  auto call = anthropicCallOf(body);
  ASSERT_EQ(call.prompt.earlier.size(), 2u);
  ASSERT_EQ(call.prompt.earlier[0].documents.size(), 1u);
  EXPECT_EQ(call.prompt.earlier[0].documents[0].kind, PromptDocument::Kind::pdf);
  EXPECT_EQ(call.prompt.earlier[0].documents[0].title, "a.pdf");
  EXPECT_EQ(call.prompt.text, "");
  ASSERT_EQ(call.prompt.documents.size(), 1u);
  EXPECT_EQ(call.prompt.documents[0].kind, PromptDocument::Kind::text);
  EXPECT_EQ(call.prompt.documents[0].data, "Plain notes");

  // For Claude Code: the earlier document named in the transcript and given after it, then the
  // new message's document; no empty text block for the new message.
  const json line = json::parse(promptStdin(call.prompt));
  const json& content = line["message"]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_NE(content[0]["text"].get<std::string>().find("User: Summarise [document 1]\n"),
            std::string::npos);
  EXPECT_EQ(content[1], json::parse(std::string(R"({"type":"document","source":{"type":"base64",)"
                                                R"("media_type":"application/pdf","data":")") +
                                    kPdf + R"("},"title":"a.pdf"})"));
  EXPECT_EQ(content[2], json::parse(R"({"type":"document","source":{"type":"text",)"
                                    R"("media_type":"text/plain","data":"Plain notes"}})"));
}

struct RefusalCase {
  std::string name;
  std::string body;
  std::string param;
};

template <class Read>
std::string refusedParam(Read read, const std::string& body) {
  json parsed = json::parse(body);
  try {
    read(parsed);
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.status, 400) << body;
    return e.param;
  }
  return "accepted";
}

class OpenAIFileRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenAIFileRefusals, NameTheMember) {
  EXPECT_EQ(refusedParam([](json& b) { openAIChatCallOf(b); }, GetParam().body), GetParam().param);
}

const std::string kAt = "messages[0].content[1].file.file_data";

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIFileRefusals,
    ::testing::Values(
        RefusalCase{"UploadedFileId",
                    fileParts(R"({"type":"file","file":{"file_id":"file-abc"}})").dump(), kAt},
        RefusalCase{"NoFile", fileParts(R"({"type":"file"})").dump(),
                    "messages[0].content[1].file"},
        RefusalCase{"Address", fileParts(filePart("https://example.com/a.pdf")).dump(), kAt},
        RefusalCase{
            "Zip",
            fileParts(filePart("data:application/zip;base64,UEsDBHppcHppcHppcHppcA==")).dump(),
            kAt},
        RefusalCase{"TextNotUTF8", fileParts(filePart("data:text/plain;base64,//4=")).dump(), kAt},
        RefusalCase{"PdfNotBase64", fileParts(filePart("data:application/pdf;base64,%PDF")).dump(),
                    kAt},
        RefusalCase{"GifCalledPngNotAPicture",
                    fileParts(filePart("data:image/png;base64,SGVsbG8sIGZpbGUu")).dump(), kAt},
        RefusalCase{"AssistantFile",
                    R"({"messages":[{"role":"assistant","content":[)" +
                        filePart(std::string("data:application/pdf;base64,") + kPdf) +
                        R"(]},{"role":"user","content":"b"}]})",
                    "messages[0].content[0]"}),
    [](const auto& test) { return test.param.name; });

class AnthropicDocumentRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AnthropicDocumentRefusals, NameTheMember) {
  EXPECT_EQ(refusedParam([](json& b) { anthropicCallOf(b); }, GetParam().body), GetParam().param);
}

std::string documentWith(const std::string& source) {
  return R"({"messages":[{"role":"user","content":[{"type":"document","source":)" + source +
         "}]}]}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicDocumentRefusals,
    ::testing::Values(
        RefusalCase{"Address", documentWith(R"({"type":"url","url":"https://example.com/a.pdf"})"),
                    "messages.0.content.0.source.type"},
        RefusalCase{"UploadedFile", documentWith(R"({"type":"file","file_id":"file_1"})"),
                    "messages.0.content.0.source.type"},
        RefusalCase{"NoData", documentWith(R"({"type":"text","media_type":"text/plain"})"),
                    "messages.0.content.0.source.data"},
        RefusalCase{"ContentSource", documentWith(R"({"type":"content","data":"x"})"),
                    "messages.0.content.0.source.type"},
        RefusalCase{"Base64NotPdf",
                    documentWith(R"({"type":"base64","media_type":"text/plain","data":"SGk="})"),
                    "messages.0.content.0.source.media_type"},
        RefusalCase{"TextOfHtml",
                    documentWith(R"({"type":"text","media_type":"text/html","data":"<p>"})"),
                    "messages.0.content.0.source.media_type"},
        RefusalCase{
            "PdfNotBase64",
            documentWith(R"({"type":"base64","media_type":"application/pdf","data":"%PDF"})"),
            "messages.0.content.0.source.data"},
        RefusalCase{"AssistantDocument",
                    R"({"messages":[{"role":"assistant","content":[{"type":"document","source":)"
                    R"({"type":"text","media_type":"text/plain","data":"x"}}]},)"
                    R"({"role":"user","content":"b"}]})",
                    "messages.0.content.0"}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace vantorel
