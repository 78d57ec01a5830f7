// TDataVO: a keyed bag of named texts, integers, variants and owned objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/f_Object.h"
#include "base/f_SecretText.h"
#include "support/f_Variant.h"

namespace upcheck {

// Kind codes of a stored value.
enum : std::uint8_t {
    kKindString = 0,
    kKindInteger = 1,
    kKindVariant = 6,
    kKindObject = 7,     // owned: freed on replacement and destruction
    kKindReference = 8,  // borrowed: cleared, never freed
};

// One machine word that holds either an object reference or a signed 32-bit
// integer. Reading it as the other kind gives the same bits reinterpreted, as
// the value object's getters document.
struct TObjSlot {
    std::uintptr_t Word = 0;
};

// The texts of a value are overwritten when it is freed (replaced or its
// value object destroyed): a value object carries the proxy settings, the
// clear password among them, and telling its items apart by name would be
// one more rule to keep in step with every caller. Texts are few and short,
// so wiping all of them costs next to nothing.
struct TParamValue {
    TSecretText StrValue;
    TVariant VarValue;
    TObjSlot ObjValue;

    TParamValue() = default;
    TParamValue(const TParamValue&) = delete;
    TParamValue& operator=(const TParamValue&) = delete;
    ~TParamValue() {
        if (auto* text = std::get_if<std::string>(&VarValue)) WipeString(*text);
    }
};

struct TParamItem {
    std::string ItemName;  // at most 255 bytes
    std::uint8_t ItemKind = kKindString;
    std::unique_ptr<TParamValue> ItemValue;
};

class TDataVO : public TObject {
public:
    static constexpr std::size_t kMaxNameLength = 255;

    TDataVO() = default;
    TDataVO(const TDataVO&) = delete;
    TDataVO& operator=(const TDataVO&) = delete;
    ~TDataVO() override;

    // The first item whose name equals `name` (ASCII letters compared without
    // regard to case), or nullptr.
    TParamItem* FindItem(std::string_view name) const;

    std::string GetString(std::string_view name, const std::string& defaultValue) const;
    // The text item as a secret (the empty text when there is none), copied
    // without passing through a plain string.
    TSecretText GetSecret(std::string_view name) const;
    std::int32_t GetInteger(std::string_view name, std::int32_t defaultValue) const;
    // The object stays owned by this value object.
    TObject* GetObject(std::string_view name, TObject* defaultValue) const;
    TVariant GetVariant(std::string_view name) const;

    // The string handed in is overwritten once its text is stored.
    void SetString(std::string_view name, std::string value);
    // Stores a secret as a text item (GetString and GetSecret read it).
    void SetSecret(std::string_view name, TSecretText value);
    void SetInteger(std::string_view name, std::int32_t value);
    // Takes ownership of `value` (which may be null). Storing the very object
    // that the name already holds keeps it alive.
    void SetObject(std::string_view name, TObject* value);
    void SetObject(std::string_view name, std::unique_ptr<TObject> value) { SetObject(name, value.release()); }
    void SetVariant(std::string_view name, const TVariant& value);

    // The items in the order of their first storing.
    const std::vector<std::unique_ptr<TParamItem>>& Items() const { return FItems; }

    static bool NamesEqual(std::string_view a, std::string_view b);

private:
    void SetItem(std::string_view name, std::uint8_t kind, std::unique_ptr<TParamValue> value);
    static void FreeItemValue(TParamItem& item, bool freeObject);

    std::vector<std::unique_ptr<TParamItem>> FItems;
};

}  // namespace upcheck
