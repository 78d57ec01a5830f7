#include "support/f_DataVO.h"
#include "base/f_AsciiText.h"

#include <new>
#include <utility>

namespace upcheck {

namespace {

// Frees an owned object, swallowing whatever its destructor raises.
void FreeObject(TObject* obj) noexcept {
    try {
        delete obj;
    } catch (...) {
    }
}

}  // namespace

bool TDataVO::NamesEqual(std::string_view a, std::string_view b) { return AsciiEqualsNoCase(a, b); }

TDataVO::~TDataVO() {
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
        TParamItem& item = **it;
        FreeItemValue(item, item.ItemKind == kKindObject || item.ItemKind == kKindReference);
        it->reset();
    }
}

TParamItem* TDataVO::FindItem(std::string_view name) const {
    for (const auto& item : FItems) {
        if (NamesEqual(item->ItemName, name)) return item.get();
    }
    return nullptr;
}

std::string TDataVO::GetString(std::string_view name, const std::string& defaultValue) const {
    const TParamItem* item = FindItem(name);
    if (item == nullptr) return defaultValue;
    // Memory that runs out is not a missing name: std::bad_alloc goes on.
    return std::string(item->ItemValue->StrValue.view());
}

TSecretText TDataVO::GetSecret(std::string_view name) const {
    const TParamItem* item = FindItem(name);
    if (item == nullptr) return TSecretText();
    return item->ItemValue->StrValue;
}

std::int32_t TDataVO::GetInteger(std::string_view name, std::int32_t defaultValue) const {
    const TParamItem* item = FindItem(name);
    if (item == nullptr) return defaultValue;
    // Kinds 0 and 6 never write the slot, which a new value holds as zero.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(item->ItemValue->ObjValue.Word));
}

TObject* TDataVO::GetObject(std::string_view name, TObject* defaultValue) const {
    const TParamItem* item = FindItem(name);
    if (item == nullptr) return defaultValue;
    return reinterpret_cast<TObject*>(item->ItemValue->ObjValue.Word);
}

TVariant TDataVO::GetVariant(std::string_view name) const {
    const TParamItem* item = FindItem(name);
    if (item == nullptr) return TVariant{std::int64_t{0}};
    try {
        return item->ItemValue->VarValue;
    } catch (const std::bad_alloc&) {
        throw;  // memory that runs out is not a missing name
    } catch (...) {
        return TVariant{};
    }
}

void TDataVO::SetString(std::string_view name, std::string value) {
    SetSecret(name, TSecretText(std::move(value)));  // overwrites `value`
}

void TDataVO::SetSecret(std::string_view name, TSecretText value) {
    auto v = std::make_unique<TParamValue>();
    v->StrValue = std::move(value);
    SetItem(name, kKindString, std::move(v));
}

void TDataVO::SetInteger(std::string_view name, std::int32_t value) {
    auto v = std::make_unique<TParamValue>();
    // Sign-extended, so that reading the word back as a reference gives the
    // integer's own bit pattern.
    v->ObjValue.Word = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(value));
    SetItem(name, kKindInteger, std::move(v));
}

void TDataVO::SetObject(std::string_view name, TObject* value) {
    std::unique_ptr<TParamValue> v;
    try {
        v = std::make_unique<TParamValue>();
    } catch (...) {
        FreeObject(value);  // ownership was handed over: nothing may leak
        throw;
    }
    v->ObjValue.Word = reinterpret_cast<std::uintptr_t>(value);
    SetItem(name, kKindObject, std::move(v));
}

void TDataVO::SetVariant(std::string_view name, const TVariant& value) {
    auto v = std::make_unique<TParamValue>();
    v->VarValue = value;
    SetItem(name, kKindVariant, std::move(v));
}

void TDataVO::SetItem(std::string_view name, std::uint8_t kind, std::unique_ptr<TParamValue> value) {
    TParamItem* item = FindItem(name);
    if (item == nullptr) {
        // An object handed to SetObject belongs to this value object even when
        // it cannot be stored: free it rather than leak it.
        auto freePending = [kind](const TParamValue& v) {
            if (kind == kKindObject) FreeObject(reinterpret_cast<TObject*>(v.ObjValue.Word));
        };
        std::unique_ptr<TParamItem> fresh;
        try {
            fresh = std::make_unique<TParamItem>();
            fresh->ItemName = std::string(name.substr(0, kMaxNameLength));
        } catch (...) {
            freePending(*value);
            throw;
        }
        fresh->ItemKind = kind;
        fresh->ItemValue = std::move(value);
        try {
            FItems.push_back(std::move(fresh));
        } catch (...) {
            freePending(*fresh->ItemValue);  // push_back failed: fresh still holds it
            throw;
        }
        return;
    }
    bool freeObject = false;
    if (item->ItemKind == kKindObject) {
        freeObject = !(kind == kKindObject && value->ObjValue.Word == item->ItemValue->ObjValue.Word);
    } else if (item->ItemKind == kKindReference) {
        freeObject = !(kind == kKindReference && value->ObjValue.Word == item->ItemValue->ObjValue.Word);
    }
    FreeItemValue(*item, freeObject);
    item->ItemKind = kind;
    item->ItemValue = std::move(value);
}

void TDataVO::FreeItemValue(TParamItem& item, bool freeObject) {
    if (!item.ItemValue) return;
    if (freeObject && item.ItemKind == kKindObject) {
        auto* obj = reinterpret_cast<TObject*>(item.ItemValue->ObjValue.Word);
        item.ItemValue->ObjValue.Word = 0;
        FreeObject(obj);
    } else if (freeObject && item.ItemKind == kKindReference) {
        item.ItemValue->ObjValue.Word = 0;
    }
    item.ItemValue.reset();
}

}  // namespace upcheck
