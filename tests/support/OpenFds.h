#pragma once

// How many file descriptors this process holds open right now, to show that nothing leaks.
int openFdCount();
