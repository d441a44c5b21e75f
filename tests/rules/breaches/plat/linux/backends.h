#pragma once
// A backend's header: what plat/ may not include.
namespace plat::lnx {
int Processor();
}  // namespace plat::lnx
