// A request context that parses page texts: the printed tree (see
// tree_printer.h) and the stored messages.
#pragma once

#include <string>
#include <string_view>

#include "frontend/parser.h"
#include "frontend/tree_printer.h"
#include "support/scan_fixture.h"

struct ParseFixture : ScanFixture {
  Node *tree = nullptr;

  // The printed tree of a page text; the definitions it makes stay for the
  // pages parsed after it.
  std::string parse(std::string_view page) {
    pageText = std::string(page);
    openTextSource(context(), pageText.data(), pageText.size());
    tree = parsePageFile(context());
    return printTree(context(), tree);
  }
  // The tree of a page text after the messages of earlier pages were dropped.
  std::string parseAlone(std::string_view page) {
    clearMessages();
    return parse(page);
  }
  void clearMessages() { ctx->errors->messageHead = ctx->errors->messageTail = nullptr; }
};
