# Links with LLVM's lld where the compiler can use it: GNU ld takes several times as long over the
# test programs' debug info (and far longer under the sanitizers), gold mishandles the sanitizers'
# symbols. Without lld (or with CORVANE_LLD off) the toolchain's default linker links as before.
option(CORVANE_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(CORVANE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld CORVANE_HAVE_LLD)
  if(CORVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
