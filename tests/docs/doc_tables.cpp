/*
 * Reads Markdown line by line without a full parser: one pass collects the tables that follow
 * marker lines, another the fenced blocks with a given info string. Table rows are split at their
 * pipes into trimmed cells, and the only state carried between lines is the table or block being
 * filled. Both passes work on text already in memory, so a caller loads the document first and
 * hands its text on.
 */
#include "tests/docs/doc_tables.h"

#include <fstream>
#include <sstream>

namespace mmr::docs {
namespace {

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r");
    std::string t = s.substr(a, b - a + 1);
    // Stripped only when one pair of backticks encloses the whole cell: `a` becomes a, while a
    // cell holding `a` or `b` keeps all four, because its second backtick is not the last
    // character.
    if (t.size() >= 2 && t.front() == '`' && t.back() == '`' && t.find('`', 1) == t.size() - 1)
        t = t.substr(1, t.size() - 2);
    return t;
}

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cur;
    // The outer pipes delimit the row; a pipe inside backticks is part of a cell.
    bool code = false;
    // Starts past the opening pipe. A cell is stored when its closing pipe arrives, so text after
    // the last pipe, such as a carriage return, is dropped.
    for (size_t i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '`')
            code = !code;
        if (c == '|' && !code) {
            cells.push_back(Trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return cells;
}

}  // namespace

std::map<std::string, DocTable> ReadMarkedTables(const std::string& text) {
    std::map<std::string, DocTable> tables;
    std::istringstream in(text);
    std::string line;
    const std::string marker = "<!-- doc-check: ";
    int number = 0;
    std::string name;
    DocTable* current = nullptr;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind(marker, 0) == 0) {
            const size_t end = line.find(" -->");
            name = line.substr(marker.size(), end - marker.size());
            current = &tables[name];
            current->line = number;
            continue;
        }
        if (current == nullptr)
            continue;
        if (line.rfind("|", 0) != 0) {
            // Other lines between the marker and its table are skipped; once a header has been
            // read, the first line without a leading pipe closes the table.
            if (!current->header.empty())
                current = nullptr;  // the table has ended
            continue;
        }
        std::vector<std::string> cells = Cells(line);
        // The first row is the header. A later row whose first cell is empty or holds only dashes,
        // colons and spaces is taken for the separator and left out.
        if (current->header.empty())
            current->header = cells;
        else if (!cells.empty() && cells[0].find_first_not_of("-: ") != std::string::npos)
            current->rows.push_back(cells);
    }
    return tables;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> FencedBlocks(const std::string& text, const std::string& info) {
    std::vector<std::string> blocks;
    std::istringstream in(text);
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```" + info) {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            // A block is stored only at its closing fence, so one left open at the end of the text
            // gives nothing.
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

}  // namespace mmr::docs
