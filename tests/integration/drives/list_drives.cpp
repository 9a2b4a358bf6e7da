// Prints the drives of this machine as the drive list sees them: one line per drive (id, name,
// summary), then one indented line per volume.

#include "Core/Drive.h"
#include "Core/Volume.h"
#include "Platform/LinuxDiskSession.h"

#include <iostream>

int main() {
    quorvel::LinuxDiskSession session;
    for (const auto& drive : quorvel::Drive::group(quorvel::Volume::mounted(session))) {
        std::cout << drive.id << '\t' << drive.name() << '\t' << drive.summary() << '\n';
        for (const auto& volume : drive.volumes)
            std::cout << '\t' << volume.mountPath << '\t' << volume.bsdName.value_or("-") << '\t'
                      << volume.sizeBytes << '\t' << volume.format
                      << (volume.isDiskImage ? "\tdisk image" : "") << '\n';
    }
    return 0;
}
