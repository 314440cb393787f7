// Input from outside the bench that cannot be used: a file, an image, a capture, a scene, a port
// or device named on the command line. The text is one line naming the input and what is wrong
// with it; the programs print it after their name and exit with status 2.
#ifndef PROTOCOL_INPUT_ERROR_H
#define PROTOCOL_INPUT_ERROR_H

#include <stdexcept>

namespace protocol {

class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace protocol

#endif
