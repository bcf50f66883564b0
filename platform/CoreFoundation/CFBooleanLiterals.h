// TRUE and FALSE, the platform's spelling of a Boolean's two values, for
// code in this tree written that way. Not installed: a header of the
// developer kit must not define such common names for every program that
// includes it (C and C++ have true and false; GLib and others define TRUE
// themselves). New code writes true and false.
#pragma once

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
