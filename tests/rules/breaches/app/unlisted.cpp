// A source no CMakeLists.txt names.
int Unlisted() {
    return 0;
}
