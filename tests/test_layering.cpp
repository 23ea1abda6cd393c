// Folders are layers: the core, the front end and the evaluator include nothing from the
// subsystems built on top of them, so each can be built and reasoned about alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The project folders each lower folder may include from (itself included).
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"core", {"core"}},
    {"frontend", {"frontend", "core"}},
    {"runtime", {"runtime", "frontend", "core", "trace"}},
};

// The `#include "folder/..."` lines of `text` naming a project folder (one of `folders`)
// outside `allowed`, as "line: text".
std::vector<std::string> upward_includes(const std::string& text, const std::set<std::string>& allowed,
                                         const std::set<std::string>& folders) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // A blank line gives npos, which has to be ruled out before compare, because compare
        // throws when its start lies past the end of the string.
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, 1, "#") != 0) continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line.compare(at, 7, "include") != 0) continue;
        // An angle-bracket include has no quote and a plain "stb_image.h" has no slash. Both end
        // with npos in slash and are skipped.
        size_t open = line.find('"', at);
        size_t slash = open == std::string::npos ? open : line.find('/', open);
        if (slash == std::string::npos) continue;
        // In #include "modules/sql.h" the quote is at index 9 and the slash at 17, so seven
        // characters from index 10 give "modules".
        std::string folder = line.substr(open + 1, slash - open - 1);
        // A folder that is not part of the project, such as "vendor", is ignored rather than
        // reported.
        if (folders.count(folder) && !allowed.count(folder)) found.push_back(std::to_string(number) + ": " + line);
    }
    return found;
}

// The names come from the disk, so a folder newly added under src is forbidden to the lower layers
// until kAllowed lists it for them.
std::set<std::string> project_folders(const fs::path& src) {
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src)) {
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    return folders;
}

TEST(Layering, FindsAnIncludeFromAnUpperFolder) {
    // A fixed set keeps these cases independent of what the source tree holds.
    const std::set<std::string> folders = {"core", "runtime", "modules", "trace"};
    const std::set<std::string> allowed = kAllowed.at("runtime");
    struct Case {
        const char* text;
        size_t found;
    };
    const Case cases[] = {
        {"#include \"modules/sql.h\"\n", 1},
        {"  #  include \"modules/sql.h\"  // spaced\n", 1},
        {"#include \"core/value.h\"\n#include \"runtime/env.h\"\n#include \"trace/span.h\"\n", 0},
        {"#include <modules/sql.h>\n#include \"stb_image.h\"\n#include \"vendor/x.h\"\n", 0},
        {"// #include \"modules/sql.h\" in a comment\n", 0},
        {"#include \"core/value.h\"\n#include \"modules/http.h\"\n#include \"modules/json.h\"\n", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(upward_includes(c.text, allowed, folders).size(), c.found) << c.text;
    // Indexing [0] relies on this text yielding one entry, as the first case above expects. Line
    // numbers count from 1.
    EXPECT_EQ(upward_includes("#include \"modules/sql.h\"\n", allowed, folders)[0], "1: #include \"modules/sql.h\"");
}

TEST(Layering, LowerFoldersIncludeNothingFromUpperOnes) {
    const fs::path src = fs::path(LIRN_SOURCE_DIR) / "src";
    const std::set<std::string> folders = project_folders(src);
    size_t files = 0;
    for (const auto& [folder, allowed] : kAllowed) {
        // The iterator does not descend into subfolders, and it throws, failing the test, if a
        // folder named in kAllowed does not exist.
        for (const auto& entry : fs::directory_iterator(src / folder)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            ++files;
            for (const std::string& found : upward_includes(text.str(), allowed, folders)) {
                ADD_FAILURE() << "src/" << folder << "/" << entry.path().filename().string() << ":" << found;
            }
        }
    }
    // Without a floor on the number of files read, the test would pass when the folders are empty.
    EXPECT_GT(files, 20u);
}

}  // namespace
