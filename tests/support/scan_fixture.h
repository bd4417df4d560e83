// A request context that scans page texts and files: the token stream as
// text (see scan_driver.h), the stored messages, and pages on disk in a
// temporary directory that is the include path.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/messages.h"
#include "support/request_fixture.h"
#include "support/scan_driver.h"

struct ScanFixture : RequestFixture {
  DefinitionDriver driver;
  std::string pageText;
  std::filesystem::path directory;

  ScanFixture() {
    static int serial = 0;
    directory = std::filesystem::temp_directory_path() /
                ("korvex-scan-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(directory);
    setOptionFromText(config, Option::Include, directory.string());
  }
  ~ScanFixture() { std::filesystem::remove_all(directory); }

  // The tokens of a page text (the text stays alive for the scan).
  std::string scan(std::string_view page) {
    pageText = std::string(page);
    openTextSource(context(), pageText.data(), pageText.size());
    return scanTokens(context(), &driver);
  }
  // The tokens of a page file written into the directory.
  std::string scanFile(const std::string &name, std::string_view page) {
    std::string path = write(name, page);
    EXPECT_TRUE(openPageSource(context(), path.c_str()));
    return scanTokens(context(), &driver);
  }
  std::string write(const std::string &name, std::string_view text) {
    std::filesystem::path path = directory / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Stored messages as "line:column text info", joined by " | ".
  std::string messages() {
    std::string out;
    for (const Message *m = ctx->errors->messageHead; m; m = m->next) {
      if (m->form > kTextMessageWithInfo) continue;
      if (!out.empty()) out += " | ";
      out += std::to_string(m->pos.line) + ":" + std::to_string(m->pos.column) + " ";
      bool coded = m->form == kCodedMessage || m->form == kCodedMessageWithInfo;
      out += coded ? messageCodeText(context(), m->code) : m->text;
      if (m->info) out += m->info;
    }
    return out;
  }
};
