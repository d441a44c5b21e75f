#pragma once
// One resource bound into the program at build time (see cmake/EmbedResources.cmake).
#include <cstddef>
#include <cstdint>

namespace plat {

struct EmbeddedResource {
    const char* type;
    uint32_t id;
    uint32_t lang;
    const unsigned char* data;
    uint32_t size;
};

}  // namespace plat

// The table ends with an entry whose type is null.
extern const plat::EmbeddedResource krvx_embedded_resources[];
