#pragma once
// Filled rectangles written straight into the rows of the image a painter draws into, when it
// draws untransformed, unclipped and opaque over a 32-bit image: pixel for pixel what the
// painter's fill would leave, at a fraction of its cost per rectangle. Elsewhere direct() is
// false and the caller paints with the painter.
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QRgb>
#include <algorithm>

class ImageFill {
public:
    explicit ImageFill(QPainter& p) {
        QPaintDevice* d = p.device();
        if (!d || d->devType() != QInternal::Image) return;
        auto* img = static_cast<QImage*>(d);
        const QImage::Format f = img->format();
        const bool opaqueFormat = f == QImage::Format_RGB32 || f == QImage::Format_ARGB32 ||
                                  f == QImage::Format_ARGB32_Premultiplied;
        if (!opaqueFormat || !img->isDetached() || img->devicePixelRatio() != 1.0 || p.hasClipping() ||
            !p.transform().isIdentity() || p.compositionMode() != QPainter::CompositionMode_SourceOver)
            return;
        img_ = img;
        bits_ = img->bits();
        stride_ = img->bytesPerLine();
    }

    bool direct() const { return img_ != nullptr; }

    // Columns a .. b and rows top .. bottom, both included, cut to the image; only when direct().
    void rect(int a, int top, int b, int bottom, QRgb rgb) {
        a = std::max(a, 0);
        b = std::min(b, img_->width() - 1);
        top = std::max(top, 0);
        bottom = std::min(bottom, img_->height() - 1);
        if (a > b || top > bottom) return;
        const QRgb v = rgb | 0xff000000u;
        for (int y = top; y <= bottom; ++y) {
            QRgb* row = reinterpret_cast<QRgb*>(bits_ + static_cast<qsizetype>(y) * stride_);
            std::fill(row + a, row + b + 1, v);
        }
    }

private:
    QImage* img_ = nullptr;
    uchar* bits_ = nullptr;
    qsizetype stride_ = 0;
};
