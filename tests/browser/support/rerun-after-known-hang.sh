#!/bin/sh
# Runs a GUI test program (the command line given); when it ends on a known hang of a
# library (status 77, GuiThreadWatchdog::KnownHangStatus), the tests after the hang never
# ran: run it once more in a fresh process. The hang coming again fails the test, so a
# change that made it certain cannot pass as skipped.
"$@"
status=$?
[ "$status" -eq 77 ] || exit "$status"
echo "SKIP   : the program ended on a known hang; running it once more in a fresh process"
"$@"
status=$?
if [ "$status" -eq 77 ]; then
    echo "FAIL!  : the known hang came again in a fresh process"
    exit 1
fi
exit "$status"
