#ifndef CONSUMER_QUALIFIED_H
#define CONSUMER_QUALIFIED_H

// True when the library that runs is the one the consumer was compiled
// against; prints both versions. Compiled with the qualified include form.
bool libraryMatchesHeaders();

#endif
