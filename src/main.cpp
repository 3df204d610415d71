// Entry point. The engine and the control panel are wired in here as they land.
#include <cstdio>

int main()
{
    std::puts("Sortwell 1.0.2");
    return 0;
}
