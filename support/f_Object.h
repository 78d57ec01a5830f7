// Root of every class whose objects a value object may own.
#pragma once

namespace upcheck {

// A value object frees the objects it owns through this class, without knowing
// their concrete type, so the destructor is virtual. It is allowed to throw:
// the owners swallow such errors so that their own destruction always completes.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() noexcept(false) = default;
};

}  // namespace upcheck
