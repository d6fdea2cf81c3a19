/*
 * Reads the text of the exception in flight by rethrowing it, so it must be called only inside a
 * catch block.
 */
#include "CallbackGuard.h"

#include <exception>

#include "Exception.h"

std::string currentExceptionText() noexcept
{
    try {
        throw;
    } catch (const Exception& e) {
        return e.getError();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
