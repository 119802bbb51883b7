// Reads the tables of a Markdown document that a "<!-- doc-check: NAME -->" line marks, so
// that tests can hold the document against the code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mmr::docs {

// One marked table: its header cells and its rows, each cell trimmed and without the
// backticks around code names.
struct DocTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int line = 0;  // of the marker, 1-based, for messages
};

// Every marked table of `text`, by the marker's name ("fields command_header", ...).
// A marker without a table after it gives an empty table.
std::map<std::string, DocTable> ReadMarkedTables(const std::string& text);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The blocks of a fenced code section whose info string is `info` ("reg", ...).
std::vector<std::string> FencedBlocks(const std::string& text, const std::string& info);

}  // namespace mmr::docs
