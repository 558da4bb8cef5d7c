// Reads the helper's directory listing of /thumbs/: a <pre> of <a href>
// entries whose hrefs are relative and URL-escaped, directories ending in "/".

const imageName = /\.(png|jpe?g|gif|webp|avif|svg|bmp)$/i;

// Returns [{ name, url }] for the image files in the listing, in listing order.
export function parseThumbListing(html, listingUrl) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const entries = [];
  for (const a of doc.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (!href || href.endsWith('/')) continue;
    const url = new URL(href, listingUrl);
    const name = a.textContent;
    if (!imageName.test(name)) continue;
    entries.push({ name, url: url.pathname + url.search });
  }
  return entries;
}
