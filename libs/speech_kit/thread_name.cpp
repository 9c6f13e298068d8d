/*
 * Names the calling thread, cut to 15 bytes because Linux refuses longer names.
 */
#include "speech_kit/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace ax::speech {

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace ax::speech
