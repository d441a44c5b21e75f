// Files reached by the standard library's streams and the C library's calls, past plat/.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace {

void Streams() {
    std::ifstream in("player.json");
    std::ofstream out("copy.json");
    std::fstream both("both.json");
    std::basic_ifstream<char> wide("wide.json");
    std::filebuf buffer;
    std::FILE* c = std::fopen("c.txt", "r");
    FILE* bare = tmpfile();
    FILE* pipe = popen("ls", "r");
    (void)std::system("true");
    (void)std::time(nullptr);
    (void)std::localtime(nullptr);
    (void)c;
    (void)bare;
    (void)pipe;
}

// Streams of memory hold no file: no breach.
std::string Text() {
    std::ostringstream text;
    text << "FILE *";
    return text.str();
}

}  // namespace
