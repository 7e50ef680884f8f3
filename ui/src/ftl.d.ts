// The page's build gives the source catalog compiled; the tests import every catalog as text.
declare module "*.ftl" {
  const catalog: import("./i18n/compiled_catalog").CatalogSource;
  export default catalog;
}
