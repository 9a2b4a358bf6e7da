/*
 * Gives the whole process one lazily made Updater.
 */
#include "App/Desktop/Updater.h"

namespace quorvel {

Updater& Updater::shared() {
    static Updater updater;
    return updater;
}

} // namespace quorvel
