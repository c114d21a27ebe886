// The SDK's header asks for "EventToken.h" by the name of the Windows SDK's header; mingw-w64 has
// the same declarations (EventRegistrationToken) under a lower-case name.
#include <eventtoken.h>
